// What the getopt commands (vorska-examine, vorska-check) say of a command
// line they refuse, in the same words.
#pragma once

#include <cstdio>
#include <string>

namespace vorska {

// The message for the option getopt_long has just refused (it returned '?'),
// read from `argv`, optind and optopt: "unknown option '-x'" (also inside a
// cluster such as "-ax"), "unknown option '--name'", or "option '--name'
// takes no argument".
std::string refused_option(char* const* argv);

// Writes "PROGRAM: MESSAGE" and the line that points to PROGRAM's --help to
// `err`.
void print_usage_error(std::FILE* err, const char* program, const std::string& message);

}  // namespace vorska
