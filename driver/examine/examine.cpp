/*
 * Carries one command line through to an exit status: parse it, read the module file up to a size
 * limit, check it, let the chosen mode fill either a text or a byte buffer, then send that out.
 * Failures that leave nothing to show return at once. A damaged module merely sets the status, so
 * the map, JSON and report modes still show what was read of it. Bytes are written when the status
 * is still sound, so an existing output outlives a damaged input. Standard output is flushed and
 * checked last, since a failed write may not show before then.
 */
#include "driver/examine/examine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "driver/common/file_io.h"
#include "driver/common/usage_error.h"
#include "driver/examine/cpm_forms.h"
#include "driver/examine/options.h"
#include "driver/examine/report.h"
#include "system/file_read.h"

namespace vorska {
namespace {

// The output file that stands for standard output.
constexpr std::string_view standard_output_name = "-";

// Why an output that is the module file itself is refused.
constexpr const char* output_is_input_text =
    "is the module file itself; give another output, so that the module stays";

// Every mode other than com and prl comes out as rsx, so call this for the three CP/M modes alone,
// as the switch in run_examine does.
CpmForm cpm_form_of(ExamineMode mode)
{
    return mode == ExamineMode::com   ? CpmForm::com
           : mode == ExamineMode::prl ? CpmForm::prl
                                      : CpmForm::rsx;
}

// True when the file `output` exists and is the file `input` (the same
// device and inode: the same name, a link, /dev/stdout redirected to it).
bool is_same_file(const std::string& input, const std::string& output)
{
    struct stat in {};
    struct stat out {};
    // stat follows links, so a link and its target compare equal. An output that does not exist
    // yet fails the second call and gives false, which lets a new file through.
    return ::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 &&
           in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace

int run_examine(int argc, char** argv, std::FILE* out, std::FILE* err, bool out_is_terminal)
{
    const ParsedCommandLine<ExamineOptions> parsed = parse_examine_command_line(argc, argv);
    if (!parsed.error.empty()) {
        print_usage_error(err, examine_program_name, parsed.error);
        return examine_usage_error;
    }
    const ExamineOptions& options = parsed.options;
    int status = examine_sound;
    const std::string& name = options.input;
    // Help and version need no file, so they are handled before the name is looked at, and then
    // share the flush check at the end.
    if (options.mode == ExamineMode::help) {
        std::fputs(examine_usage_text().c_str(), out);
    } else if (options.mode == ExamineMode::version) {
        std::fprintf(out, "%s %s\n", examine_program_name, VORSKA_VERSION);
    } else if (name.empty()) {
        // An empty operand counts as a file that cannot be read, not as a usage error, so the
        // status is examine_damaged.
        std::fprintf(err, "%s: %s\n", examine_program_name,
                     empty_file_name_text("the module").c_str());
        return examine_damaged;
    } else {
        Bytes file;
        const BoundedRead read = read_file_at_most(name.c_str(), max_module_file_length, file);
        if (read == BoundedRead::failed) {
            // As vorska and vorska-check say it: a file that is not there or
            // not to be had cannot be opened; one whose reading fails (a
            // directory, a device) cannot be read.
            const int error = errno;
            // The code was saved from errno first because fprintf may change errno while it
            // prints.
            std::fprintf(err, "%s: %s: %s: %s\n", examine_program_name, name.c_str(),
                         error == EISDIR || error == EIO ? "cannot read" : "cannot open",
                         std::strerror(error));
            return examine_damaged;
        }
        if (read == BoundedRead::too_long) {
            std::fprintf(err, "%s: %s: too large to be a module (more than %zu bytes)\n",
                         examine_program_name, name.c_str(), max_module_file_length);
            return examine_damaged;
        }
        const ModuleReading reading = read_module(file);
        // No return here: the modes that show text still get the partial reading, and the command
        // ends with examine_damaged after printing it.
        if (reading.error) {
            std::fprintf(err, "%s: %s: offset %zu: %s\n", examine_program_name, name.c_str(),
                         reading.error->offset, reading.error->message.c_str());
            status = examine_damaged;
        }
        // Warnings are printed whether or not there is an error, and they leave the status alone:
        // a module with warnings can still exit as sound.
        for (const ModuleProblem& warning : reading.warnings) {
            std::fprintf(err, "%s: %s: offset %zu: warning: %s\n", examine_program_name,
                         name.c_str(), warning.offset, warning.message.c_str());
        }
        // A mode fills one of these two and leaves the other empty, which is why the code after
        // the switch can handle both without asking which it was.
        std::string text;
        Bytes written;
        switch (options.mode) {
            case ExamineMode::map:
                text = format_map(name, reading, out_is_terminal);
                break;
            case ExamineMode::json:
                text = format_json(name, file, reading);
                break;
            case ExamineMode::unpack:
                written = reading.unpacked;
                break;
            case ExamineMode::relocate:
                // A damaged module skips the relocation and leaves `written` empty; the status
                // check further down then keeps that empty buffer from replacing the output.
                if (!reading.error && !relocate_module(reading.unpacked, options.page, written)) {
                    std::fprintf(err, "%s: %s: out of memory\n", examine_program_name,
                                 name.c_str());
                    return examine_damaged;
                }
                break;
            case ExamineMode::com:
            case ExamineMode::prl:
            case ExamineMode::rsx: {
                std::string form_error;
                // The form is built in memory first, so a module that cannot take it is refused
                // before the output is touched.
                if (!reading.error && !write_cpm_form(cpm_form_of(options.mode), reading.unpacked,
                                                      options.rsx_name, written, form_error)) {
                    std::fprintf(err, "%s: %s: %s\n", examine_program_name, name.c_str(),
                                 form_error.c_str());
                    return examine_damaged;
                }
                break;
            }
            default:
                text = format_report(name, file, reading);
                break;
        }
        const bool writes = examine_mode_writes(options.mode);
        std::string write_error;
        // The unpacked module may take the place of the packed one; nothing
        // else replaces the module it is made of.
        if (writes && options.mode != ExamineMode::unpack &&
            options.output != standard_output_name && is_same_file(name, options.output)) {
            // This comes before any writing, and also for a damaged module. With `--prl -o m.dll
            // m.dll` the module would otherwise be replaced by its own PRL.
            std::fprintf(err, "%s: %s: %s\n", examine_program_name, options.output.c_str(),
                         output_is_input_text);
            return examine_damaged;
        }
        if (writes && status == examine_sound && options.output == standard_output_name) {
            // No result is looked at here; an error on the stream is caught by the ferror check at
            // the end.
            write_bytes(out, written.data(), written.size());
        } else if (writes && status == examine_sound &&
                   !write_output(options.output.c_str(), written.data(), written.size(),
                                 write_error)) {
            std::fprintf(err, "%s: %s: %s\n", examine_program_name, options.output.c_str(),
                         write_error.c_str());
            status = examine_damaged;
        }
        // Empty for the modes that write, so nothing is added after the bytes of a module sent to
        // standard output.
        std::fputs(text.c_str(), out);
    }
    // Output may sit in the stream's buffer until now, so a full disk can show first at the flush;
    // ferror also catches a write that failed earlier. Either one overrides a sound status.
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        std::fprintf(err, "%s: cannot write the output: %s\n", examine_program_name,
                     std::strerror(errno));
        return examine_damaged;
    }
    return status;
}

}  // namespace vorska
