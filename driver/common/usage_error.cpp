/*
 * Words the refusals of a command line; only print_usage_error writes anything, the other
 * functions return their text.
 */
#include "driver/common/usage_error.h"

#include <getopt.h>

#include <string_view>

namespace vorska {

// Reads getopt's globals, so call it before the next getopt_long call changes them.
std::string refused_option(char* const* argv)
{
    // optind has passed the word unless the option was inside a cluster
    // ("-xa"), where only optopt names it.
    const std::string_view word = argv[optind - 1];
    if (word.starts_with("--")) {
        const std::size_t equals = word.find('=');
        // For "--help=x" optopt holds the option's own value, and the message names just "--help".
        // An option whose value is 0 would be reported as unknown instead.
        if (optopt != 0 && equals != std::string_view::npos) {
            return "option '" + std::string(word.substr(0, equals)) + "' takes no argument";
        }
        if (optopt == 0) {
            return "unknown option '" + std::string(word) + "'";
        }
    }
    return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
}

void print_usage_error(std::FILE* err, const char* program, const std::string& message)
{
    std::fprintf(err, "%s: %s\nTry '%s --help' for more information.\n", program, message.c_str(),
                 program);
}

std::string empty_file_name_text(const char* what)
{
    return std::string("the file name of ") + what + " is empty";
}

std::string repeated_option_text(const char* long_name)
{
    return std::string("option '--") + long_name + "' is given more than once";
}

}  // namespace vorska
