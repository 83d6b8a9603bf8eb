/*
 * Turns one source into a relocatable module in the current directory: two variants of the source
 * are assembled, their images are combined into a .dll file, and that file is packed in place
 * unless the command line turns packing off. run_vorska parses the arguments and passes the
 * options to run_build, which fixes the order of the steps. The steps hand their results on
 * through files with fixed names, so the directory lock has to be held before the first of them is
 * written.
 */
#include "driver/build.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "driver/directory_lock.h"
#include "module/relocation_image.h"
#include "module/zero_run_packer.h"
#include "source/origin_variants.h"

namespace vorska {

namespace {

constexpr const char* usage_text = "\n\nVORSKA SOURCE.A [0]\n\n";
constexpr const char* assembler_done_text = "ZMAC finish\n\n";
constexpr const char* build_done_text = "\nOk!\n\n";
constexpr const char* assembler_command = "zmac ";
constexpr const char* module_extension = ".dll";
constexpr const char* no_pack_argument = "0";

}  // namespace

bool is_one_of(const std::string& path, std::span<const char* const> names)
{
    for (const char* name : names) {
        std::error_code error;
        // The overload with an error code doesn't throw when a file can't be examined; such a name
        // counts as no match.
        if (std::filesystem::equivalent(path, name, error) && !error) {
            return true;
        }
    }
    return false;
}

void remove_files(std::span<const char* const> names)
{
    for (const char* name : names) {
        std::remove(name);
    }
}

std::optional<BuildOptions> parse_command_line(int argc, const char* const* argv)
{
    if (argc < 2 || argv[1] == nullptr) {
        return std::nullopt;
    }
    BuildOptions options;
    options.source_path = argv[1];
    options.pack = !(argc >= 3 && std::string_view(argv[2]) == no_pack_argument);
    return options;
}

std::string module_file_name(std::string_view source_path)
{
    const std::size_t name_start = source_path.rfind('/') + 1;  // npos + 1 is 0
    // Searching from the file name on keeps dots in directories out: "src.d/prog" has none after
    // the slash, so dot is npos and substr takes the whole path.
    const std::size_t dot = source_path.find('.', name_start);
    std::string name(source_path.substr(0, dot));
    name += module_extension;
    return name;
}

bool is_work_or_module_file(const std::string& source_path, const std::string& module_path)
{
    const char* module_name[] = {module_path.c_str()};
    return is_one_of(source_path, work_files) || is_one_of(source_path, module_name);
}

void run_assembler(const char* variant_path)
{
    const std::string command = std::string(assembler_command) + variant_path;
    // Text still buffered here would otherwise come out after the assembler's own output when
    // stdout is a file or a pipe.
    std::fflush(stdout);
    const int ignored = std::system(command.c_str());
    static_cast<void>(ignored);
}

void remove_work_files()
{
    remove_files(work_files);
}

int run_build(const BuildOptions& options)
{
    if (!lock_current_directory()) {
        return build_failed;
    }
    const std::string module_path = module_file_name(options.source_path);
    // Has to come before the first write, since the build would overwrite such a source.
    if (is_work_or_module_file(options.source_path, module_path)) {
        return build_failed;
    }
    if (!write_origin_variants(options.source_path.c_str())) {
        return build_failed;
    }
    run_assembler(high_variant.path);
    run_assembler(low_variant.path);
    std::printf("%s", assembler_done_text);

    const std::optional<long> file_size = build_relocation_image(module_path.c_str());
    if (!file_size || *file_size > max_module_size) {
        return build_failed;
    }
    // Reached only with a module of accepted size, so a build that fails earlier leaves its work
    // files on disk.
    remove_work_files();
    if (options.pack && !pack_zero_runs(module_path.c_str(), *file_size)) {
        return build_failed;
    }
    std::printf("%s", build_done_text);
    return build_succeeded;
}

int run_vorska(int argc, const char* const* argv)
{
    const std::optional<BuildOptions> options = parse_command_line(argc, argv);
    if (!options) {
        std::printf("%s", usage_text);
        return build_failed;
    }
    const int status = run_build(*options);
    std::fflush(stdout);
    return status;
}

}  // namespace vorska
