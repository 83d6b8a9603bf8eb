// The build driver: the command line and the fixed sequence of one build.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "driver/common/usage_error.h"

namespace vorska {

struct BuildOptions {
    std::string source_path;  // the first argument, unchanged
    bool pack = true;         // false when the second argument is exactly "0"
};

// Exit status of a complete build, and of every other outcome.
constexpr int build_succeeded = 1;
constexpr int build_failed = 0;

// The options of `argv`, or the usage error "no source given" when there is
// no first argument.
ParsedCommandLine<BuildOptions> parse_build_command_line(int argc, const char* const* argv);

// `source_path` cut at the first "." of its file name part, with ".dll"
// appended.
std::string module_file_name(std::string_view source_path);

// Runs the build of `options` in the current directory, its lines on `out`
// and its warnings on `err`, and gives its exit status: refuses a source
// that is a work file or the module and a module path no module can be
// written to, then assembles, writes the module and packs it.  The
// assembler's own lines go to this process's standard output.
int run_build(const BuildOptions& options, std::FILE* out, std::FILE* err);

// The whole command: the usage line without a first argument, else the
// build, with its lines on `out` and warnings on `err`; gives the exit
// status.
int run_vorska(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace vorska
