#include "driver/common/work_directory.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "driver/common/assembler_command.h"

extern char** environ;

namespace vorska {

std::vector<std::string> assembler_environment(const std::string& source_dir)
{
    const std::string prefix = std::string(source_dir_variable) + "=";
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) {
            entries.emplace_back(*entry);
        }
    }
    entries.push_back(prefix + source_dir);
    return entries;
}

std::string no_org_line_text(const OrgLine& org)
{
    std::string text =
        "no line has ORG as its first word followed by a blank or a tab, so both assemblies "
        "ran at the same origin and the module marks nothing";
    if (org.other_form_line != 0) {
        text += "; line " + std::to_string(org.other_form_line) + " holds ORG in another form";
    }
    return text;
}

bool is_one_of(const std::string& path, std::span<const char* const> names)
{
    for (const char* name : names) {
        std::error_code error;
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

bool is_work_file(const std::string& source_path, std::span<const char* const> work_files)
{
    return is_one_of(source_path, work_files);
}

std::string source_directory(std::string_view source_path)
{
    const std::size_t slash = source_path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return std::string(source_path.substr(0, slash));
}

void run_assembler(const char* variant_path, std::span<const std::string> environment,
                   std::FILE* out)
{
    std::fflush(out);
    const pid_t child =
        start_command(std::string(assembler_command) + variant_path, shared_output, environment);
    if (child != -1) {
        wait_for_command(child);
    }
}

bool write_build_variants(const char* source_path, OrgLine& org)
{
    return write_origin_variants(source_path, build_variant_pair, org);
}

void assemble_build_variants(const std::string& source_path, std::FILE* out)
{
    // Images of an earlier run must not pass for this one's when the
    // assembler fails without removing them.
    const char* earlier_results[] = {low_image_path, high_image_path, low_symbols_path,
                                     high_symbols_path};
    remove_files(earlier_results);
    const std::vector<std::string> environment =
        assembler_environment(source_directory(source_path));
    run_assembler(high_variant_path, environment, out);
    run_assembler(low_variant_path, environment, out);
}

}  // namespace vorska
