/*
 * Turns the arguments of vorska-check into options, runs what they ask for and gives the exit
 * status. A usage error goes to the error stream and ends the command before anything reaches the
 * output stream; otherwise help, version or the report goes there. The flush comes last: a report
 * that did not get out replaces whatever status was found before. Parsing uses getopt_long's
 * global state, so two parses can't run at the same time.
 */
#include "driver/check/command.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "driver/check/page_runner.h"
#include "driver/check/pages.h"
#include "driver/check/runner.h"
#include "driver/common/assembler_command.h"
#include "driver/common/page_argument.h"
#include "driver/common/program_names.h"
#include "driver/common/usage_error.h"
#include "driver/common/work_files.h"
#include "module/format.h"

namespace vorska {
namespace {

// The help of the command, its figures and names taken from where they are
// defined.
std::string help_text()
{
    const std::string variant_page = "PP";
    // "0x02,\n0x03, 0x7F, 0x80": the line breaks after the first page.
    std::string pages;
    // The text built so far picks the separator: nothing while it is empty, a line break while it
    // holds none, a comma and a blank from then on.
    for (const unsigned page : default_check_pages) {
        pages += (pages.empty()                           ? ""
                  : pages.find('\n') == std::string::npos ? ",\n"
                                                          : ", ") +
                 byte_hex(page);
    }
    const std::string zmac = assembler_command;
    return std::string("Usage: ") + check_program_name + " [OPTION]... SOURCE.A [PAGE]...\n" +
           "Check that SOURCE.A relocates: build its module as " + build_program_name +
           " does, place it at\n"
           "each check page and compare it with the source assembled there.\n"
           "\n"
           "  -a, --all-pages  check every page at which the program fits below " +
           address_hex(address_space_size) +
           "\n"
           "  -j, --jobs=N     assemble N pages at once (1 to " +
           std::to_string(max_jobs) +
           "; default: the number\n"
           "                   of processors the check may use); the report is the same\n"
           "  -h, --help       print this help and exit\n"
           "  -V, --version    print the version and exit\n"
           "\n"
           "PAGE is a number from 0 to " +
           std::to_string(max_page) +
           ", decimal or hexadecimal after 0x, # or $;\n"
           "page P stands for origin P*" +
           std::to_string(page_size) + ".  Without PAGE arguments the pages " + pages +
           " and the highest page at which the program fits are checked.\n"
           "Bytes 0 to " +
           std::to_string(header_size - 1) +
           " lie under the module header and are not compared.\n"
           "Runs \"" +
           zmac + high_variant_path + "\" and \"" + zmac + low_variant_path + "\", then \"" + zmac +
           check_file_prefix + "TAG-" + variant_page + variant_extension +
           "\" for each\n"
           "page " +
           variant_page + ", in the current directory, with " + source_dir_variable +
           " set to the\n"
           "directory of SOURCE.A for included files.\n"
           "A module larger than " +
           build_program_name + "'s limit of " + std::to_string(max_module_size) +
           " bytes is a mismatch.\n" + "Exit status: " + std::to_string(check_passed) +
           " every page matches, " + std::to_string(check_failed) + " a mismatch, " +
           std::to_string(check_not_run) + " the check could not run.\n";
}

// Reads `argv` into `options`: the usage error, or empty.
std::string take_check_command_line(int argc, char** argv, CheckOptions& options)
{
    // Each long option gives the letter of its short form, so one case of the switch serves both.
    // The row of nulls ends the table for getopt_long.
    static const option long_options[] = {
        {"all-pages", no_argument, nullptr, 'a'},
        {"jobs", required_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    options = CheckOptions{};
    optind = 0;  // start afresh, also when called more than once
    // Keeps getopt_long from printing messages itself; the refusal is returned as text, and the
    // caller prints it on its own stream.
    opterr = 0;
    int option = 0;
    // The leading colon makes a missing argument come back as ':' rather than '?'. GNU getopt_long
    // moves operands behind the options as it goes, so "f.a --all-pages" reads like "--all-pages
    // f.a".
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
                // Zero is refused apart from the range because a stored 0 means that no count was
                // given. "256" is taken; "257" and "0" give the same message.
                const std::optional<unsigned> jobs = parse_number(optarg, decimal_base, max_jobs);
                if (!jobs || *jobs == 0) {
                    return "jobs '" + std::string(optarg) + "' is not a number from 1 to " +
                           std::to_string(max_jobs);
                }
                options.jobs = *jobs;
                break;
            }
            case ':':
                // Only -j takes an argument, so this text can name it whichever of its two forms
                // was used.
                return "option '-j' (--jobs) needs a number";
            default:
                // Unknown options land here, and so does a value given to an option that takes
                // none, such as --all-pages=1.
                return refused_option(argv);
        }
    }
    // Help and version need no source, and operands beside them go unread: "--help f.a 300" is no
    // error. A bad option still is, since the loop above has gone through the options by now.
    if (options.help || options.version) {
        return {};
    }
    if (optind >= argc) {
        return "no source given";
    }
    options.source_path = argv[optind];
    // Pages are kept in the order given, with duplicates: "3 0x02 2" stores 3, 2, 2. The first bad
    // one ends the parse and leaves the options half filled, so a caller must look at the error
    // first.
    for (int i = optind + 1; i < argc; ++i) {
        const std::optional<std::uint8_t> page = parse_page(argv[i]);
        if (!page) {
            return invalid_page_text(argv[i]);
        }
        options.pages.push_back(*page);
    }
    // Tested after the pages are read, so "--all-pages f.a 300" is refused for its page and not
    // for the combination.
    if (options.all_pages && !options.pages.empty()) {
        return "--all-pages and PAGE arguments exclude each other";
    }
    return {};
}

}  // namespace

ParsedCommandLine<CheckOptions> parse_check_command_line(int argc, char** argv)
{
    ParsedCommandLine<CheckOptions> parsed;
    parsed.error = take_check_command_line(argc, argv, parsed.options);
    return parsed;
}

// `not_run` leaves the switch for the last return, which also catches a value that is no
// enumerator, so an unforeseen outcome can't pass for a match.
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
    const ParsedCommandLine<CheckOptions> parsed = parse_check_command_line(argc, argv);
    if (!parsed.error.empty()) {
        print_usage_error(err, check_program_name, parsed.error);
        return check_not_run;
    }
    const CheckOptions& options = parsed.options;
    int status = check_not_run;
    // With both --help and --version given, help wins.
    if (options.help) {
        std::fputs(help_text().c_str(), out);
        status = check_passed;
    } else if (options.version) {
        std::fprintf(out, "%s %s\n", check_program_name, VORSKA_VERSION);
        status = check_passed;
    } else {
        try {
            status = check_exit_status(run_check(options, out, err));
        } catch (const std::bad_alloc&) {
            // Texts and tables of the report that memory could not be had
            // for; the run has removed its files on the way out.
            std::fprintf(err, "%s: out of memory\n", check_program_name);
            status = check_not_run;
        }
    }
    // A report that is lost is no result.
    errno = 0;
    // Both tests are needed: fflush reports bytes still in the buffer, ferror a write that failed
    // earlier, after which the flush may have nothing left to do. errno was cleared before, so in
    // that second case the message can go without a reason instead of giving a stale one.
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        const std::string reason = errno != 0 ? std::string(": ") + std::strerror(errno) : "";
        std::fprintf(err, "%s: cannot write the report%s\n", check_program_name, reason.c_str());
        return check_not_run;
    }
    return status;
}

}  // namespace vorska
