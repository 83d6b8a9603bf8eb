// The one shape of the three command-line parsers, and what the getopt
// commands (vorska-examine, vorska-check) say of a command line they
// refuse, in the same words.
#pragma once

#include <cstdio>
#include <string>

namespace vorska {

// What a parser makes of a command line: the options it asks for, or the
// usage error that refuses it.
template <typename Options>
struct ParsedCommandLine {
    Options options;    // what the line asks for; meaningful when `error` is empty
    std::string error;  // why the line is refused: one line, without the program name
};

// The message for a file name given empty: "the file name of WHAT is empty".
std::string empty_file_name_text(const char* what);

// The message for an option given twice that may be given once:
// "option '--NAME' is given more than once".
std::string repeated_option_text(const char* long_name);

// The message for the option getopt_long has just refused (it returned '?'),
// read from `argv`, optind and optopt: "unknown option '-x'" (also inside a
// cluster such as "-ax"), "unknown option '--name'", or "option '--name'
// takes no argument".
std::string refused_option(char* const* argv);

// Writes "PROGRAM: MESSAGE" and the line that points to PROGRAM's --help to
// `err`.
void print_usage_error(std::FILE* err, const char* program, const std::string& message);

}  // namespace vorska
