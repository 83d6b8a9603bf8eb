// The command line of vorska-examine: its modes and options, its help and
// its exit statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "driver/common/page_argument.h"
#include "driver/common/program_names.h"
#include "driver/common/usage_error.h"

namespace vorska {

// Exit status: a sound module; a damaged or unreadable one, or a failed
// write; a usage error.
constexpr int examine_sound = 0;
constexpr int examine_damaged = 1;
constexpr int examine_usage_error = 2;

enum class ExamineMode { report, map, json, unpack, relocate, com, prl, rsx, help, version };

struct ExamineOptions {
    ExamineMode mode = ExamineMode::report;
    std::string input;      // the module file
    std::string output;     // -o OUT, for the modes that write; "-" is standard output
    std::uint8_t page = 0;  // the page of relocate
    std::string rsx_name;   // the name of rsx
};

// True for the modes that write a file to -o OUT.
bool examine_mode_writes(ExamineMode mode);

// The options of `argv`, or the usage error that refuses them.  Uses
// getopt_long and resets its state first.
ParsedCommandLine<ExamineOptions> parse_examine_command_line(int argc, char* const* argv);

// The help of the command, its figures and names taken from where they are
// defined.
std::string examine_usage_text();

}  // namespace vorska
