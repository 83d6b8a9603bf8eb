/*
 * Turns the command's words into an ExamineOptions or a usage error, and builds the help text.
 * getopt_long supplies one option at a time; a mode option is looked up in a table that also
 * supplies the names for the messages, and the others go through a switch. What has been seen so
 * far is kept apart from the options, so that repeats and clashing modes can be told. Whether -o
 * fits the mode is decided after the last option, because the two may come in either order. The
 * parser works on getopt's global variables, so two calls must not overlap.
 */
#include "driver/examine/options.h"

#include <getopt.h>

#include <iterator>
#include <optional>

#include "driver/common/usage_error.h"
#include "driver/examine/cpm_forms.h"
#include "module/format.h"

namespace vorska {
namespace {

// The long options without a short one.
constexpr int option_com = 256;
// Codes from 256 up lie above every character value, so they cannot collide with the letters of
// the short options.
constexpr int option_prl = 257;
constexpr int option_rsx = 258;
constexpr int option_json = 259;

// An option that chooses the mode, with its long name.
struct ModeOption {
    int code;  // what getopt_long gives for it
    ExamineMode mode;
    const char* name;
};

// The order here is the order in the "give only one of" message. Each code must also stand in
// long_options, or getopt_long will not return it for the long name.
constexpr ModeOption mode_options[] = {
    {'m', ExamineMode::map, "map"},        {option_json, ExamineMode::json, "json"},
    {'u', ExamineMode::unpack, "unpack"},  {'r', ExamineMode::relocate, "relocate"},
    {option_com, ExamineMode::com, "com"}, {option_prl, ExamineMode::prl, "prl"},
    {option_rsx, ExamineMode::rsx, "rsx"},
};

constexpr const char* output_option_name = "output";

// A null third field makes getopt_long return the fourth as its result, so a long option and its
// letter arrive as the same code. The row of zeros ends the table.
const option long_options[] = {
    {"map", no_argument, nullptr, 'm'},
    {"json", no_argument, nullptr, option_json},
    {"unpack", no_argument, nullptr, 'u'},
    {"relocate", required_argument, nullptr, 'r'},
    {output_option_name, required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"com", no_argument, nullptr, option_com},
    {"prl", no_argument, nullptr, option_prl},
    {"rsx", required_argument, nullptr, option_rsx},
    {nullptr, 0, nullptr, 0},
};
// The leading colon makes getopt_long return ':' for a missing argument instead of '?', which
// take_option needs to tell the two errors apart. A colon after a letter means that it takes an
// argument.
constexpr const char* short_options = ":mur:o:hV";

// What the options read so far have given.
struct OptionsSeen {
    // Points into mode_options and is compared by address, so take_mode must be given the table's
    // own entry, not a copy.
    const ModeOption* mode = nullptr;  // the option that chose the mode
    bool output = false;               // -o OUT
};

// "give only one of --map, --json, ... and --rsx", from the table.
std::string one_mode_only_text()
{
    std::string text = "give only one of";
    for (const ModeOption& option : mode_options) {
        // The first name gets " --", the last " and --" and those between ", --", which gives
        // "give only one of --map, --json, --unpack" and so on up to "and --rsx".
        text += &option == &mode_options[0]             ? " --"
                : &option == std::end(mode_options) - 1 ? " and --"
                                                        : ", --";
        text += option.name;
    }
    return text;
}

// Takes the mode option `given` with its argument; the usage error, or empty.
std::string take_mode(const ModeOption& given, ExamineOptions& options, OptionsSeen& seen)
{
    // `-u --unpack` gives the same entry twice and is reported as a repeat; `-u --map` gives two
    // entries and is reported as a clash.
    if (seen.mode == &given) {
        return repeated_option_text(given.name);
    }
    if (seen.mode != nullptr) {
        return one_mode_only_text();
    }
    if (given.mode == ExamineMode::relocate) {
        // optarg is set here because both forms of the option require an argument. It is getopt's
        // global, so it has to be used before the next getopt_long call.
        const std::optional<std::uint8_t> page = parse_page(optarg);
        if (!page) {
            return invalid_page_text(optarg);
        }
        options.page = *page;
    }
    if (given.mode == ExamineMode::rsx) {
        options.rsx_name = optarg;  // checked with the module: a refusal, not a usage error
    }
    // Recorded after the argument has passed, so a bad page leaves the mode unset.
    seen.mode = &given;
    options.mode = given.mode;
    return {};
}

// Takes the option `code` that getopt_long gave; the usage error, or empty.
std::string take_option(int code, char* const* argv, ExamineOptions& options, OptionsSeen& seen)
{
    // The table comes first, so a new mode option needs no case in the switch below.
    for (const ModeOption& mode : mode_options) {
        if (mode.code == code) {
            return take_mode(mode, options, seen);
        }
    }
    switch (code) {
        case 'o':
            if (seen.output) {
                return repeated_option_text(output_option_name);
            }
            // An empty name is refused here as a usage error, whereas an empty module name is left
            // for run_examine to report.
            if (*optarg == '\0') {
                return empty_file_name_text("-o OUT");
            }
            seen.output = true;
            options.output = optarg;
            return {};
        case 'h':
            // The mode is set without going through take_mode, so `--map --help` shows the help
            // and is not called a clash.
            options.mode = ExamineMode::help;
            return {};
        case 'V':
            options.mode = ExamineMode::version;
            return {};
        case ':':
            // An option can lack its argument only as the last word, and optind has already moved
            // past it; for `-r` alone the word before optind is "-r".
            return std::string("option '") + argv[optind - 1] + "' needs an argument";
        default:
            return refused_option(argv);
    }
}

// The operands after the options, and whether -o goes with the mode; the
// usage error, or empty.
std::string take_operands(int argc, char* const* argv, ExamineOptions& options,
                          const OptionsSeen& seen)
{
    // GNU getopt_long moves the operands behind the options, so optind is the index of the first
    // one even for `FILE --map`.
    if (optind >= argc) {
        return "no module file given";
    }
    if (argc - optind > 1) {
        // Names the first surplus operand: with `a.dll b.dll c.dll` that is b.dll.
        return std::string("one module file at a time; '") + argv[optind + 1] + "' is one too many";
    }
    options.input = argv[optind];
    // The two checks mirror each other: a mode that writes needs -o, and one that shows text
    // refuses it, so an output name is not silently ignored.
    if (examine_mode_writes(options.mode) && !seen.output) {
        return "--unpack, --relocate, --com, --prl and --rsx need -o OUT";
    }
    if (!examine_mode_writes(options.mode) && seen.output) {
        return "-o OUT goes with --unpack, --relocate, --com, --prl or --rsx";
    }
    return {};
}

}  // namespace

std::string examine_usage_text()
{
    // Page size, highest page, name length and exit statuses are taken from the constants, so the
    // help follows when they change.
    return std::string("Usage: ") + examine_program_name + " [OPTION]... FILE\n" + "Check the " +
           build_program_name +
           " module file FILE, packed or unpacked, and show what it holds.\n"
           "\n"
           "  -m, --map             hex dump of the code image with the relocated bytes\n"
           "                        marked, and the number of relocated bytes of each page\n"
           "      --json            the report as one JSON object\n"
           "  -u, --unpack          write the unpacked module file to OUT\n"
           "  -r, --relocate=PAGE   write the code image relocated to origin PAGE*" +
           std::to_string(page_size) +
           " to\n"
           "                        OUT; PAGE 0 to " +
           std::to_string(max_page) +
           ", decimal or hexadecimal after 0x,\n"
           "                        # or $\n"
           "      --com             write a CP/M program (COM) that loads the module below\n"
           "                        the BDOS and runs it, to OUT\n"
           "      --prl             write a page relocatable file (PRL) to OUT\n"
           "      --rsx=NAME        write a CP/M 3 resident system extension named NAME\n"
           "                        (1 to " +
           std::to_string(rsx_name_length) +
           " characters) to OUT\n"
           "  -o, --output=OUT      the file that the options above write; - for\n"
           "                        standard output\n"
           "  -h, --help            print this help and exit\n"
           "  -V, --version         print the version and exit\n"
           "\n"
           "Without an option it reports the form, the header fields, the sizes, the\n"
           "checksum stored and computed, and the relocated bytes.\n"
           "\n"
           "Exit status: " +
           std::to_string(examine_sound) + " for a valid module, " +
           std::to_string(examine_damaged) +
           " for a damaged or unreadable one, a\n"
           "module that cannot take the CP/M form asked for, or a failed write, " +
           std::to_string(examine_usage_error) + " for a\nusage error.\n";
}

// run_examine and take_operands both rely on this list. A new mode that writes has to be added
// here, or its bytes are dropped and its -o is refused.
bool examine_mode_writes(ExamineMode mode)
{
    return mode == ExamineMode::unpack || mode == ExamineMode::relocate ||
           mode == ExamineMode::com || mode == ExamineMode::prl || mode == ExamineMode::rsx;
}

ParsedCommandLine<ExamineOptions> parse_examine_command_line(int argc, char* const* argv)
{
    ParsedCommandLine<ExamineOptions> parsed;
    OptionsSeen seen;
    // GNU getopt takes 0 as a full restart, which also drops its place inside a group such as
    // `-mu`; setting 1 would keep that.
    optind = 0;  // start afresh on every call
    // Keeps getopt from printing its own messages to stderr; the caller prints the error text to
    // the stream it was given.
    opterr = 0;
    for (int code = 0;
         (code = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1;) {
        parsed.error = take_option(code, argv, parsed.options, seen);
        const bool asks_no_file =
            parsed.options.mode == ExamineMode::help || parsed.options.mode == ExamineMode::version;
        // The first error or request for help ends the scan, so `--help --bogus` shows the help
        // while `--bogus --help` is an error. Returning here also skips the demand for a module
        // file.
        if (!parsed.error.empty() || asks_no_file) {
            return parsed;
        }
    }
    parsed.error = take_operands(argc, argv, parsed.options, seen);
    return parsed;
}

}  // namespace vorska
