// The build driver: the command line and the fixed sequence of one build.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorska {

struct BuildOptions {
    std::string source_path;  // the first argument, unchanged
    bool pack = true;         // false when the second argument is exactly "0"
};

// Exit status of a complete build, and of every other outcome.
constexpr int build_succeeded = 1;
constexpr int build_failed = 0;

constexpr const char* work_files[] = {"1.a", "2.a", "1.bin", "2.bin", "1.lst", "2.lst"};

// The options of `argv`, or nothing when there is no first argument.
std::optional<BuildOptions> parse_command_line(int argc, const char* const* argv);

// `source_path` cut at the first "." of its file name part, with ".dll"
// appended.
std::string module_file_name(std::string_view source_path);

// True when `path` names the same file as one of `names`, by file identity;
// false for a path that doesn't exist.
bool is_one_of(const std::string& path, std::span<const char* const> names);

// Deletes the files `names` in order, passing over any that can't be deleted.
void remove_files(std::span<const char* const> names);

// True when `source_path` is one of the work files in the current directory
// or the file `module_path`, by file identity.
bool is_work_or_module_file(const std::string& source_path, const std::string& module_path);

struct OrgLine;

// What a source whose ORG line the variants did not find builds to, with the
// line that holds ORG in another form when `org` names one.
std::string no_org_line_text(const OrgLine& org);

// Runs "zmac VARIANT" through the command interpreter and waits for it; its
// result is not examined.
void run_assembler(const char* variant_path);

// Deletes the work files in order, passing over any that can't be deleted.
void remove_work_files();

// Runs the build of `options` and gives its exit status.
int run_build(const BuildOptions& options);

// The whole command: the usage line without a first argument, else the
// build; gives the exit status.
int run_vorska(int argc, const char* const* argv);

}  // namespace vorska
