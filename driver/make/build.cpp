#include "driver/make/build.h"

#include <cstdio>

#include "driver/make/module_file.h"
#include "driver/make/paths.h"
#include "driver/common/directory_lock.h"
#include "driver/common/file_io.h"
#include "driver/common/interruption.h"
#include "driver/common/page_argument.h"
#include "driver/common/program_names.h"
#include "driver/common/symbols.h"
#include "driver/common/work_directory.h"
#include "module/format.h"
#include "source/origin_variants.h"

namespace vorska {

namespace {

constexpr const char* usage_text = "\n\nVORSKA SOURCE.A [0]\n\n";
constexpr const char* assembler_done_text = "ZMAC finish\n\n";
constexpr const char* build_done_text = "\nOk!\n\n";
constexpr const char* module_extension = ".dll";
constexpr const char* no_pack_argument = "0";

// Why the module of a source whose ORG line was rewritten still marks
// nothing, when the two symbol tables hold labels (constants left out) and
// none of them moved by a page between the assemblies: the ORG line did not
// take effect (in a false IF branch, say).  Nothing when a label moved or
// the tables hold none.
std::optional<std::string> origin_stays_text(const OrgLine& org)
{
    const SymbolTable low = read_symbol_table(low_symbols_path);
    const SymbolTable high = read_symbol_table(high_symbols_path);
    std::vector<std::string> constants;
    if (const FilePtr variant{std::fopen(low_variant_path, "rb")}) {
        constants = constant_names(variant.get());
    }
    const OriginMove move = origin_move(low, high, high_build_page, constants);
    if (!move.stays) {
        return std::nullopt;
    }
    const OriginStays& stays = *move.stays;
    std::string text = "the origin does not move with the ORG line (line " +
                       std::to_string(org.line) + "): ";
    if (stays.at_page == stays.at_zero) {
        text += "label " + stays.label + " stays at " + address_hex(stays.at_zero);
    } else {
        text += "no label moves by " + std::to_string(page_size) + "; label " + stays.label +
                " lies at " + address_hex(stays.at_zero) + " and at " +
                address_hex(stays.at_page);
    }
    return text + ", so the module marks no byte that depends on it";
}

}  // namespace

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
    const std::size_t dot = source_path.find('.', name_start);
    std::string name(source_path.substr(0, dot));
    name += module_extension;
    return name;
}

int run_build(const BuildOptions& options, std::FILE* out, std::FILE* err)
{
    const std::optional<HeldDirectory> lock = lock_current_directory();
    if (!lock) {
        return build_failed;
    }
    const std::string module_path = module_file_name(options.source_path);
    if (is_work_or_module_file(options.source_path, module_path) ||
        is_unwritable_module_path(module_path)) {
        return build_failed;
    }
    // The work files are this run's from here on: an interruption removes
    // them (and stops the assembler).
    for (const char* name : build_work_files) {
        if (!remove_if_interrupted(name)) {
            return build_failed;
        }
    }
    OrgLine org;
    if (!write_build_variants(options.source_path.c_str(), org)) {
        return build_failed;
    }
    if (!org.found) {
        std::fprintf(err, "%s: warning: %s: %s\n", build_program_name,
                     options.source_path.c_str(), no_org_line_text(org).c_str());
    }
    assemble_build_variants(options.source_path, out);
    std::fputs(assembler_done_text, out);

    // From the module's first byte to the end, a termination signal waits:
    // the module on disk is the earlier one or this build's, whole, and no
    // file of its writing is left beside it.
    const TerminationHeld module_written_whole;
    const std::optional<long> file_size =
        build_relocation_image(low_image_path, high_image_path, module_path.c_str(), out);
    if (!file_size) {
        return build_failed;
    }
    if (org.found) {
        if (const std::optional<std::string> stays = origin_stays_text(org)) {
            std::fprintf(err, "%s: warning: %s: %s\n", build_program_name,
                         options.source_path.c_str(), stays->c_str());
        }
    }
    if (*file_size > max_module_size) {
        return build_failed;
    }
    remove_files(build_work_files);
    if (options.pack && !pack_zero_runs(module_path.c_str(), *file_size, out)) {
        return build_failed;
    }
    std::fputs(build_done_text, out);
    std::fflush(out);
    return build_succeeded;
}

int run_vorska(int argc, const char* const* argv, std::FILE* out, std::FILE* err)
{
    const std::optional<BuildOptions> options = parse_command_line(argc, argv);
    if (!options) {
        std::fputs(usage_text, out);
        std::fflush(out);
        return build_failed;
    }
    const int status = run_build(*options, out, err);
    std::fflush(out);
    return status;
}

}  // namespace vorska
