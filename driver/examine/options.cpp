#include "driver/examine/options.h"

#include <getopt.h>

#include "driver/common/usage_error.h"
#include "driver/examine/cpm_forms.h"
#include "module/format.h"

namespace vorska {
namespace {

// The long options without a short one.
constexpr int option_com = 256;
constexpr int option_prl = 257;
constexpr int option_rsx = 258;

}  // namespace

std::string examine_usage_text()
{
    return std::string("Usage: ") + examine_program_name + " [OPTION]... FILE\n" + "Check the " +
           build_program_name +
           " module file FILE, packed or unpacked, and show what it holds.\n"
           "\n"
           "  -m, --map             hex dump of the code image with the relocated bytes\n"
           "                        marked, and the number of relocated bytes of each page\n"
           "  -j, --json            the report as one JSON object\n"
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

bool examine_mode_writes(ExamineMode mode)
{
    return mode == ExamineMode::unpack || mode == ExamineMode::relocate ||
           mode == ExamineMode::com || mode == ExamineMode::prl || mode == ExamineMode::rsx;
}

std::optional<ExamineOptions> parse_examine_command_line(int argc, char* const* argv,
                                                         std::string& error)
{
    static const option long_options[] = {
        {"map", no_argument, nullptr, 'm'},
        {"json", no_argument, nullptr, 'j'},
        {"unpack", no_argument, nullptr, 'u'},
        {"relocate", required_argument, nullptr, 'r'},
        {"output", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"com", no_argument, nullptr, option_com},
        {"prl", no_argument, nullptr, option_prl},
        {"rsx", required_argument, nullptr, option_rsx},
        {nullptr, 0, nullptr, 0},
    };
    ExamineOptions options;
    bool mode_given = false;
    bool output_given = false;
    optind = 0;  // start afresh on every call
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, ":mjur:o:hV", long_options, nullptr);
        if (c == -1) {
            break;
        }
        ExamineMode mode = options.mode;
        switch (c) {
            case 'm':
                mode = ExamineMode::map;
                break;
            case 'j':
                mode = ExamineMode::json;
                break;
            case 'u':
                mode = ExamineMode::unpack;
                break;
            case 'r': {
                const std::optional<std::uint8_t> page = parse_page(optarg);
                if (!page) {
                    error = invalid_page_text(optarg);
                    return std::nullopt;
                }
                options.page = *page;
                mode = ExamineMode::relocate;
                break;
            }
            case option_com:
                mode = ExamineMode::com;
                break;
            case option_prl:
                mode = ExamineMode::prl;
                break;
            case option_rsx:
                options.rsx_name = optarg;  // checked with the module: a refusal, not a usage error
                mode = ExamineMode::rsx;
                break;
            case 'o':
                options.output = optarg;
                output_given = true;
                continue;
            case 'h':
                options.mode = ExamineMode::help;
                return options;
            case 'V':
                options.mode = ExamineMode::version;
                return options;
            case ':':
                error = std::string("option '") + argv[optind - 1] + "' needs an argument";
                return std::nullopt;
            default:
                error = refused_option(argv);
                return std::nullopt;
        }
        if (mode_given) {
            error = "give only one of --map, --json, --unpack, --relocate, --com, --prl and --rsx";
            return std::nullopt;
        }
        mode_given = true;
        options.mode = mode;
    }
    if (optind >= argc) {
        error = "no module file given";
        return std::nullopt;
    }
    if (argc - optind > 1) {
        error =
            std::string("one module file at a time; '") + argv[optind + 1] + "' is one too many";
        return std::nullopt;
    }
    options.input = argv[optind];
    if (examine_mode_writes(options.mode) && (!output_given || options.output.empty())) {
        error = "--unpack, --relocate, --com, --prl and --rsx need -o OUT";
        return std::nullopt;
    }
    if (!examine_mode_writes(options.mode) && output_given) {
        error = "-o OUT goes with --unpack, --relocate, --com, --prl or --rsx";
        return std::nullopt;
    }
    return options;
}

}  // namespace vorska
