#include "driver/check/command.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "driver/check/runner.h"
#include "driver/common/page_argument.h"
#include "driver/check/page_runner.h"
#include "driver/common/usage_error.h"
#include "driver/common/work_directory.h"

namespace vorska {
namespace {

constexpr const char* program_name = "vorska-check";
constexpr const char* help_text =
    "Usage: vorska-check [OPTION]... SOURCE.A [PAGE]...\n"
    "Check that SOURCE.A relocates: build its module as vorska does, place it at\n"
    "each check page and compare it with the source assembled there.\n"
    "\n"
    "  -a, --all-pages  check every page at which the program fits below 0x10000\n"
    "  -j, --jobs=N     assemble N pages at once (1 to 256; default: the number\n"
    "                   of processors the check may use); the report is the same\n"
    "  -h, --help       print this help and exit\n"
    "  -V, --version    print the version and exit\n"
    "\n"
    "PAGE is a number from 0 to 255, decimal or hexadecimal after 0x, # or $;\n"
    "page P stands for origin P*256.  Without PAGE arguments the pages 0x02,\n"
    "0x03, 0x7F, 0x80 and the highest page at which the program fits are checked.\n"
    "Bytes 0 to 9 lie under the module header and are not compared.\n"
    "Runs \"zmac 2.a\" and \"zmac 1.a\", then \"zmac vorska-check-PID-PP.a\" for each\n"
    "page PP, in the current directory, with VORSKA_SOURCE_DIR set to the\n"
    "directory of SOURCE.A for included files.\n"
    "A module larger than vorska's limit of 16384 bytes is a mismatch.\n"
    "Exit status: 0 every page matches, 1 a mismatch, 2 the check could not run.\n";

}  // namespace

bool parse_check_command_line(int argc, char** argv, CheckOptions& options, std::string& error)
{
    static const option long_options[] = {
        {"all-pages", no_argument, nullptr, 'a'},
        {"jobs", required_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    options = CheckOptions{};
    optind = 0;  // start afresh, also when called more than once
    opterr = 0;
    int option = 0;
    while ((option = getopt_long(argc, argv, ":ahVj:", long_options, nullptr)) != -1) {
        switch (option) {
            case 'a':
                options.all_pages = true;
                break;
            case 'h':
                options.help = true;
                break;
            case 'V':
                options.version = true;
                break;
            case 'j': {
                const std::optional<unsigned> jobs = parse_number(optarg, decimal_base, max_jobs);
                if (!jobs || *jobs == 0) {
                    error = "jobs '" + std::string(optarg) + "' is not a number from 1 to " +
                            std::to_string(max_jobs);
                    return false;
                }
                options.jobs = *jobs;
                break;
            }
            case ':':
                error = "option '-j' (--jobs) needs a number";
                return false;
            default:
                error = refused_option(argv);
                return false;
        }
    }
    if (options.help || options.version) {
        return true;
    }
    if (optind >= argc) {
        error = "no source given";
        return false;
    }
    options.source_path = argv[optind];
    for (int i = optind + 1; i < argc; ++i) {
        const std::optional<std::uint8_t> page = parse_page(argv[i]);
        if (!page) {
            error = "page '" + std::string(argv[i]) + "' is not a number from 0 to 255";
            return false;
        }
        options.pages.push_back(*page);
    }
    if (options.all_pages && !options.pages.empty()) {
        error = "--all-pages and PAGE arguments exclude each other";
        return false;
    }
    return true;
}

int check_exit_status(CheckOutcome outcome)
{
    switch (outcome) {
    case CheckOutcome::passed:
        return check_passed;
    case CheckOutcome::failed:
        return check_failed;
    case CheckOutcome::not_run:
        break;
    }
    return check_not_run;
}

int run_vorska_check(int argc, char** argv, std::FILE* out, std::FILE* err)
{
    CheckOptions options;
    std::string error;
    int status = check_not_run;
    if (!parse_check_command_line(argc, argv, options, error)) {
        print_usage_error(err, program_name, error);
        return check_not_run;
    }
    if (options.help) {
        std::fputs(help_text, out);
        status = check_passed;
    } else if (options.version) {
        std::fprintf(out, "%s %s\n", program_name, VORSKA_VERSION);
        status = check_passed;
    } else {
        try {
            status = check_exit_status(run_check(options, out, err));
        } catch (const std::bad_alloc&) {
            // Texts and tables of the report that memory could not be had for.
            remove_files(check_work_files);
            std::fprintf(err, "%s: out of memory\n", program_name);
            status = check_not_run;
        }
    }
    // A report that is lost is no result.
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        const std::string reason = errno != 0 ? std::string(": ") + std::strerror(errno) : "";
        std::fprintf(err, "%s: can't write the report%s\n", program_name, reason.c_str());
        return check_not_run;
    }
    return status;
}

}  // namespace vorska
