// The vorska-examine command: checks a module file and shows what it holds,
// or writes its unpacked form, its code relocated to a page, or the module
// as a CP/M program, PRL or RSX.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driver/common/file_io.h"
#include "driver/common/page_argument.h"
#include "driver/common/program_names.h"
#include "module/module_reader.h"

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

// The options of `argv`, or nothing with the reason in `error` (one line,
// without the program name).  Uses getopt_long and resets its state first.
std::optional<ExamineOptions> parse_examine_command_line(int argc, char* const* argv,
                                                         std::string& error);

// The default report on `reading` of the bytes `file` of the file `name`:
// form, header fields, sizes, checksum stored and computed, the relocated
// bytes; the header fields only when the file starts with a whole header.
std::string format_report(const std::string& name, std::span<const std::uint8_t> file,
                          const ModuleReading& reading);

// The hex dump of the code image of a reading with its unpacked bytes, and
// the per-page summary; relocated bytes in colour when `colour`, else in
// brackets.
std::string format_map(const std::string& name, const ModuleReading& reading, bool colour);

// What format_report tells, as one JSON object, with a final newline.
std::string format_json(const std::string& name, std::span<const std::uint8_t> file,
                        const ModuleReading& reading);

// The whole command on `argv`: output on `out`, diagnostics on `err`,
// colour in the map when `out_is_terminal`; gives the exit status.
int run_examine(int argc, char** argv, std::FILE* out, std::FILE* err, bool out_is_terminal);

}  // namespace vorska
