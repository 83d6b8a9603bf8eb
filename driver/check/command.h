// The command line of vorska-check and the whole command.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vorska {

struct CheckOptions {
    std::string source_path;
    std::vector<unsigned> pages;  // explicit PAGE arguments; empty for the default set
    bool all_pages = false;
    unsigned jobs = 0;  // assemblies at once; 0 for the processors the process may use
    bool help = false;
    bool version = false;
};

// Parses the command line with getopt_long into `options`; false with a
// message in `error` on a usage error.
bool parse_check_command_line(int argc, char** argv, CheckOptions& options, std::string& error);

// The whole command: options, --help, --version, the check, with the report
// and help on `out` and messages on `err`; gives the exit status.
int run_vorska_check(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace vorska
