#include "driver/check/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "driver/check/core.h"
#include "driver/check/labels.h"
#include "driver/check/page_runner.h"
#include "driver/check/pages.h"
#include "driver/check/report.h"
#include "driver/common/directory_lock.h"
#include "driver/common/file_io.h"
#include "driver/common/interruption.h"
#include "driver/common/program_names.h"
#include "driver/common/symbols.h"
#include "driver/common/usage_error.h"
#include "driver/common/work_directory.h"
#include "module/format.h"
#include "source/origin_variants.h"
#include "system/descriptor.h"
#include "system/file_read.h"

namespace vorska {
namespace {

// Names tried for the private copy of the source when a name is taken.
constexpr int max_tag_attempts = 100;

void print_error(std::FILE* err, const std::string& message)
{
    std::fprintf(err, "%s: %s\n", check_program_name, message.c_str());
}

// ": " and the text of `error`; empty for 0.
std::string reason(int error)
{
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

enum class ImageRead { read, missing, too_long };

// Reads the image at `path` into `image`, never more than a Z80 image can
// hold: `too_long` after reading `address_space_size` + 1 bytes.
ImageRead read_image(const char* path, Bytes& image)
{
    switch (read_file_at_most(path, address_space_size, image)) {
        case BoundedRead::complete:
            return ImageRead::read;
        case BoundedRead::too_long:
            return ImageRead::too_long;
        case BoundedRead::failed:
            break;
    }
    return ImageRead::missing;
}

std::string too_long_text(const std::string& path)
{
    return "the assembler wrote " + path + " longer than the " +
           std::to_string(address_space_size) + " bytes a Z80 image can have";
}

// The names the source defines as constants, from its private copy.
std::vector<std::string> constants_of(const std::string& copy_path)
{
    const FilePtr file(std::fopen(copy_path.c_str(), "rb"));
    return file ? constant_names(file.get()) : std::vector<std::string>{};
}

bool exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// Writes the assembler's messages of one page, kept in `path`, to `err`.
void pass_on_messages(const std::string& path, std::FILE* err)
{
    Bytes text;
    if (read_whole_file(path.c_str(), text) && !text.empty()) {
        std::fwrite(text.data(), 1, text.size(), err);
    }
}

// One check page in the runner: its files and which of them are this run's.
struct PageRun {
    unsigned page = 0;
    PageFiles files;
    bool variant_ours = false;  // the name was free and this run wrote it
    bool results_ours = false;  // the assembler ran on names that were free
    bool messages_ours = false;
};

void remove_page_files(const PageRun& run)
{
    if (run.variant_ours) {
        std::remove(run.files.variant.c_str());
    }
    if (run.results_ours) {
        std::remove(run.files.image.c_str());
        std::remove(run.files.symbols.c_str());
    }
    if (run.messages_ours) {
        std::remove(run.files.messages.c_str());
    }
    for (const std::string* name :
         {&run.files.variant, &run.files.image, &run.files.symbols, &run.files.messages}) {
        keep_if_interrupted(*name);
    }
}

// What the assembly of every page needs and gives.
struct PagesCheck {
    std::string copy_path;                 // the source, read once
    std::vector<std::string> environment;  // of the assembler
    std::span<const std::uint8_t> low;     // the image at origin 0x0000
    std::span<const std::uint8_t> module;  // the module built of the build images
    const SymbolTable* low_symbols = nullptr;
    std::span<const std::string> constants;
    CheckFindings* findings = nullptr;
    std::FILE* err = nullptr;
};

// Writes page `run`'s variant and starts its assembler; the process, or -1
// with a message on `err`.
pid_t start_page(const PagesCheck& check, PageRun& run)
{
    const PageFiles& files = run.files;
    for (const std::string* name :
         {&files.variant, &files.image, &files.symbols, &files.messages}) {
        if (exists(*name)) {
            print_error(check.err, *name +
                                       " is in the way: it is no file of this check; remove it "
                                       "if no other check is running");
            return -1;
        }
    }
    // The names are free, so they are this run's from here on.
    for (const std::string* name :
         {&files.variant, &files.image, &files.symbols, &files.messages}) {
        if (!remove_if_interrupted(*name)) {
            print_error(check.err, "out of memory");
            return -1;
        }
    }
    const OriginVariant variant{files.variant.c_str(), run.page, true};
    OrgLine org;
    run.variant_ours = true;
    errno = 0;
    if (!write_origin_variants(check.copy_path.c_str(), std::span(&variant, 1), org)) {
        print_error(check.err, "cannot write " + files.variant + reason(errno));
        return -1;
    }
    const int messages =
        ::open(files.messages.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (messages == -1) {
        print_error(check.err, "cannot create " + files.messages + ": " + std::strerror(errno));
        return -1;
    }
    run.messages_ours = true;
    run.results_ours = true;
    const pid_t pid =
        start_command(std::string(assembler_command) + files.variant, messages, check.environment);
    const int start_error = errno;
    ::close(messages);
    if (pid == -1) {
        print_error(check.err, "cannot run the command interpreter: " +
                                   std::string(std::strerror(start_error)));
    }
    return pid;
}

// Takes page `run`'s image and symbol table into the findings once its
// assembler has ended; false with a message on `err` when it left no image.
bool finish_page(const PagesCheck& check, const PageRun& run)
{
    pass_on_messages(run.files.messages, check.err);
    Bytes assembled;
    const ImageRead read = read_image(run.files.image.c_str(), assembled);
    if (read == ImageRead::too_long) {
        print_error(check.err, too_long_text(run.files.image));
        return false;
    }
    if (read == ImageRead::missing) {
        print_error(check.err, "the assembler wrote no image at origin " +
                                   address_hex(run.page * page_size) + " (" + run.files.image +
                                   ")");
        return false;
    }
    if (!check_page(check.low, check.module, run.page, assembled, *check.findings)) {
        print_error(check.err, "out of memory");
        return false;
    }
    check_origin_moved(*check.low_symbols, read_symbol_table(run.files.symbols.c_str()), run.page,
                       check.constants, *check.findings);
    return true;
}

// Assembles the source at each of `pages`, `jobs` at once, and compares them
// in page order; false when the check can't go on (the message is out).
bool check_pages(const PagesCheck& check, std::string_view tag, std::span<const unsigned> pages,
                 unsigned jobs)
{
    std::vector<PageRun> runs(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        runs[i].page = pages[i];
        runs[i].files = page_files(tag, pages[i]);
    }
    // A step that runs out of memory ends the run as a failure, so that no
    // exception leaves an assembler running.
    JobSteps steps;
    steps.start = [&](std::size_t index) -> pid_t {
        try {
            return start_page(check, runs[index]);
        } catch (const std::bad_alloc&) {
            print_error(check.err, "out of memory");
            return -1;
        }
    };
    steps.finish = [&](std::size_t index, int) {
        bool ok = false;
        try {
            ok = finish_page(check, runs[index]);
        } catch (const std::bad_alloc&) {
            print_error(check.err, "out of memory");
        }
        remove_page_files(runs[index]);
        return ok;
    };
    steps.discard = [&](std::size_t index) { remove_page_files(runs[index]); };
    return run_jobs_in_order(pages.size(), jobs, steps);
}

// Writes the two build variants from the private copy of the source,
// assembles them as a build does and reads their images; false with a
// message on `err` when the check can't go on.
bool assemble_build_images(const std::string& source_path, const std::string& copy_path, Bytes& low,
                           Bytes& high, OrgLine& org, std::FILE* out, std::FILE* err)
{
    errno = 0;
    if (!write_origin_variants(copy_path.c_str(), build_variant_pair, org)) {
        print_error(err, "cannot write " + std::string(low_variant_path) + " and " +
                             high_variant_path + reason(errno));
        return false;
    }
    if (!org.found) {
        print_error(err, source_path + ": " + no_org_line_text(org));
        return false;
    }
    assemble_build_variants(source_path, out);
    const ImageRead low_read = read_image(low_image_path, low);
    const ImageRead high_read = read_image(high_image_path, high);
    for (const auto& [path, read] :
         {std::pair{low_image_path, low_read}, std::pair{high_image_path, high_read}}) {
        if (read == ImageRead::too_long) {
            print_error(err, too_long_text(path));
            return false;
        }
    }
    if (low_read != ImageRead::read || high_read != ImageRead::read) {
        print_error(err, "the assembler wrote no image of " + std::string(low_variant_path) +
                             " or " + high_variant_path);
        return false;
    }
    return true;
}

CheckOutcome check_source(const CheckOptions& options, std::string_view tag,
                          const std::string& copy_path, std::FILE* out, std::FILE* err)
{
    const std::string& source = options.source_path;
    Bytes low;
    Bytes high;
    OrgLine org;
    if (!assemble_build_images(source, copy_path, low, high, org, out, err)) {
        return CheckOutcome::not_run;
    }
    Bytes module;
    CheckFindings findings;
    findings.org_line = org.line;
    if (!build_module_and_check(low, high, module, findings)) {
        print_error(err, "out of memory");
        return CheckOutcome::not_run;
    }
    const SymbolTable low_symbols = read_symbol_table(low_symbols_path);
    const SymbolTable high_symbols = read_symbol_table(high_symbols_path);
    const std::vector<std::string> constants = constants_of(copy_path);
    check_origin_moved(low_symbols, high_symbols, high_build_page, constants, findings);
    const std::vector<Label> labels =
        find_labels(low_symbols.symbols, low.size(), high_symbols.symbols, high.size());

    const std::optional<unsigned> highest = highest_page(std::max(low.size(), high.size()));
    if (!highest) {
        print_error(err, "the program, " + std::to_string(low.size()) + " bytes, is longer than " +
                             std::to_string(address_space_size) + " bytes");
        return CheckOutcome::not_run;
    }
    const std::vector<unsigned> pages = chosen_pages(options.all_pages, options.pages, *highest);
    for (const unsigned page : pages) {
        if (page > *highest) {
            print_error(err, "page " + byte_hex(page) + ": the program, " +
                                 std::to_string(low.size()) + " bytes, does not fit below " +
                                 hex(address_space_size, 5) + " there; the highest page is " +
                                 byte_hex(*highest));
            return CheckOutcome::not_run;
        }
    }
    // A length that differs between the build origins leaves no module to check.
    if (findings.lengths.empty()) {
        const PagesCheck check{copy_path,    assembler_environment(source_directory(source)),
                               low,          module,
                               &low_symbols, constants,
                               &findings,    err};
        const unsigned jobs = options.jobs != 0 ? options.jobs : available_processors();
        if (!check_pages(check, tag, pages, jobs)) {
            return CheckOutcome::not_run;
        }
    }
    const std::string report = format_check_report(source, low, high, findings, labels);
    std::fputs(report.c_str(), out);
    if (!check_succeeded(findings)) {
        return CheckOutcome::failed;
    }
    return origin_proved(findings) ? CheckOutcome::passed : CheckOutcome::not_run;
}

}  // namespace

bool copy_source(const std::string& path, std::size_t limit, const std::string& copy_path,
                 std::string& error)
{
    if (path.empty()) {
        error = empty_file_name_text("the source");
        return false;
    }
    const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source == -1) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    int copy = -1;
    {
        // Made and listed for an interruption at once.
        const TerminationHeld held;
        copy = ::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (copy != -1 && !remove_if_interrupted(copy_path)) {
            ::close(copy);
            ::unlink(copy_path.c_str());
            errno = ENOMEM;
            copy = -1;
        }
    }
    if (copy == -1) {
        error = "cannot create " + copy_path + ": " + std::strerror(errno);
        ::close(source);
        return false;
    }
    constexpr std::size_t chunk = 64 * 1024;
    std::vector<char> buffer(chunk);
    std::size_t total = 0;
    bool ok = true;
    while (ok) {
        const long got = read_some(source, buffer.data(), buffer.size());
        if (got < 0) {
            error = path + ": cannot read: " + std::strerror(errno);
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
        if (total > limit) {
            error = path + " is longer than " + std::to_string(limit) + " bytes";
            ok = false;
            break;
        }
        if (!write_all(copy, buffer.data(), static_cast<std::size_t>(got))) {
            error = "cannot write " + copy_path + ": " + std::strerror(errno);
            ok = false;
        }
    }
    ::close(source);
    if (::close(copy) != 0 && ok) {
        error = "cannot write " + copy_path + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        std::remove(copy_path.c_str());
        keep_if_interrupted(copy_path);
    }
    return ok;
}

CheckOutcome run_check(const CheckOptions& options, std::FILE* out, std::FILE* err,
                       std::string_view tag)
{
    const std::optional<HeldDirectory> lock = lock_current_directory(check_program_name, err);
    if (!lock) {
        return CheckOutcome::not_run;
    }
    const std::string& source = options.source_path;
    if (is_work_file(source, build_work_files)) {
        print_error(err, source + " is one of the check's work files; rename it");
        return CheckOutcome::not_run;
    }
    // The run's names: a tag that no file in the directory has yet, so
    // that no leftover of an earlier run stands in the way.
    std::string run_tag(tag);
    for (int attempt = 0; tag.empty() && attempt < max_tag_attempts; ++attempt) {
        run_tag = make_run_tag();
        if (!exists(source_copy_name(run_tag))) {
            break;
        }
    }
    // The build's work files are written over as a build does; from here on
    // an interruption removes them.
    for (const char* name : build_work_files) {
        if (!remove_if_interrupted(name)) {
            print_error(err, "out of memory");
            return CheckOutcome::not_run;
        }
    }
    // The source is read once, into a private copy that every variant is
    // written from: a pipe or FIFO gives its text only once, and a file that
    // changes while the check runs changes no page.
    const std::string copy_path = source_copy_name(run_tag);
    std::string error;
    if (!copy_source(source, max_source_size, copy_path, error)) {
        print_error(err, error);
        return CheckOutcome::not_run;
    }
    CheckOutcome status = CheckOutcome::not_run;
    try {
        status = check_source(options, run_tag, copy_path, out, err);
    } catch (...) {
        std::remove(copy_path.c_str());
        remove_files(build_work_files);
        throw;
    }
    std::remove(copy_path.c_str());
    remove_files(build_work_files);
    keep_if_interrupted(copy_path);
    return status;
}

}  // namespace vorska
