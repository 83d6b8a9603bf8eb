/*
 * Runs a whole check under a lock on the current directory and turns its outcome into an exit
 * status. The source is first assembled at the two build origins, and those images yield the
 * module and the first findings. Then each chosen page is assembled afresh and compared with the
 * module relocated to it, adding to the same findings, from which the report and the status are
 * made. Anything that keeps the comparison from being completed gives check_not_run with a
 * message, so check_failed is left for real differences.
 */
#include "driver/check_runner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "driver/check_core.h"
#include "driver/check_pages.h"
#include "driver/check_report.h"
#include "driver/directory_lock.h"
#include "driver/symbols.h"
#include "driver/work_dir.h"
#include "module/byte_io.h"
#include "module/format.h"
#include "source/origin_variants.h"

namespace vorska {
namespace {

constexpr const char* program_name = "vorska-check";

void print_error(std::FILE* err, const std::string& message)
{
    std::fprintf(err, "%s: %s\n", program_name, message.c_str());
}

// An unreadable symbol file gives an empty list instead of an error: labels only make the report
// easier to read, so the check goes on without them.
std::vector<std::pair<std::string, std::uint32_t>> read_symbols(const char* path)
{
    Bytes text;
    if (!read_whole_file(path, text)) {
        return {};
    }
    // The view points into `text`, which dies on return; the result holds its names as std::string
    // and so doesn't depend on it.
    return parse_symbol_table(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

// Writes the variant of the source at `page` and assembles it; the image in
// `image`, false when the assembler left none.
bool assemble_page(const std::string& source_path, unsigned page, Bytes& image, std::FILE* out,
                   std::FILE* err)
{
    const OriginVariant variant{page_variant_path, page};
    // Filled in by the call but not looked at here: assemble_build_images has already refused a
    // source without an ORG line.
    OrgLine org;
    if (!write_origin_variants(source_path.c_str(), std::span(&variant, 1), org)) {
        print_error(err, "can't write " + std::string(page_variant_path));
        return false;
    }
    // The image name is the same for every page. Without this removal, a failed run at page 3
    // would leave page 2's image to be read as page 3's. The result is ignored because there may
    // be no such file yet.
    std::remove(page_image_path);
    run_assembler(page_variant_path, source_directory(source_path), out);
    // The presence of a readable image, not the assembler's exit status, decides whether the run
    // succeeded.
    if (!read_whole_file(page_image_path, image)) {
        print_error(err, "the assembler wrote no image at origin " + address_hex(page * page_size) +
                             " (" + page_image_path + ")");
        return false;
    }
    return true;
}

// Writes and assembles the two build variants as a build does and reads their
// images; false with a message on `err` when the check can't go on.
bool assemble_build_images(const std::string& source_path, Bytes& low, Bytes& high, std::FILE* out,
                           std::FILE* err)
{
    OrgLine org;
    if (!write_build_variants(source_path.c_str(), org)) {
        print_error(err, "can't read " + source_path + " or write " + low_variant_path + " and " +
                             high_variant_path);
        return false;
    }
    // Tested before any assembler run: with no ORG line to change, the variants could not stand at
    // different origins.
    if (!org.found) {
        print_error(err, source_path + " has no ORG line: it can't be assembled at another origin");
        return false;
    }
    assemble_build_variants(source_path, out);
    if (!read_whole_file(low_image_path, low) || !read_whole_file(high_image_path, high)) {
        print_error(err, "the assembler wrote no image of " + std::string(low_variant_path) +
                             " or " + high_variant_path);
        return false;
    }
    return true;
}

int check_source(const CheckOptions& options, std::FILE* out, std::FILE* err)
{
    const std::string& source = options.source_path;
    Bytes low;
    Bytes high;
    if (!assemble_build_images(source, low, high, out, err)) {
        return check_not_run;
    }
    Bytes module;
    CheckFindings findings;
    // False means memory ran out, not that bytes differ; differences are recorded in `findings`
    // and leave the result true.
    if (!build_module_and_check(low, high, module, findings)) {
        print_error(err, "out of memory");
        return check_not_run;
    }
    const std::vector<Label> labels = find_labels(read_symbols(low_symbols_path), low.size(),
                                                  read_symbols(high_symbols_path), high.size());

    // The longer of the two images sets the limit, so that the pages chosen from it suit both
    // lengths; no value means that not even the lowest page has room.
    const std::optional<unsigned> highest = highest_page(std::max(low.size(), high.size()));
    if (!highest) {
        print_error(err, "the program, " + std::to_string(low.size()) + " bytes, is longer than " +
                             std::to_string(address_space_size) + " bytes");
        return check_not_run;
    }
    const std::vector<unsigned> pages = chosen_pages(options.all_pages, options.pages, *highest);
    // All pages are tested before the first one is assembled, so an unsuitable page late in the
    // list ends the check before time is spent on those ahead of it.
    for (const unsigned page : pages) {
        if (page > *highest) {
            print_error(err, "page " + byte_hex(page) + ": the program, " +
                                 std::to_string(low.size()) + " bytes, does not fit below " +
                                 hex(address_space_size, 5) + " there; the highest page is " +
                                 byte_hex(*highest));
            return check_not_run;
        }
    }
    // A length that differs between the build origins leaves no module to check.
    if (findings.lengths.empty()) {
        for (const unsigned page : pages) {
            // A fresh buffer for each page, so no bytes carry over from the page before.
            Bytes assembled;
            if (!assemble_page(source, page, assembled, out, err)) {
                return check_not_run;
            }
            if (!check_page(low, module, page, assembled, findings)) {
                print_error(err, "out of memory");
                return check_not_run;
            }
        }
    }
    const std::string report = format_check_report(source, low, high, findings, labels);
    std::fputs(report.c_str(), out);
    return check_succeeded(findings) ? check_passed : check_failed;
}

}  // namespace

int run_check(const CheckOptions& options, std::FILE* out, std::FILE* err)
{
    // Work files have fixed names, so two checks in one directory would overwrite each other's.
    // The lock object lives until this function returns, which is after the work files are
    // removed.
    const std::optional<HeldDirectory> lock = lock_current_directory(program_name, err);
    if (!lock) {
        return check_not_run;
    }
    const std::string& source = options.source_path;
    // Must come before anything is written: a source with such a name would be overwritten by a
    // variant or deleted by remove_files at the end.
    if (is_work_file(source, check_work_files)) {
        print_error(err, source + " is one of the check's work files; rename it");
        return check_not_run;
    }
    std::FILE* file = std::fopen(source.c_str(), "rb");
    if (file == nullptr) {
        print_error(err, "can't open " + source + ": " + std::strerror(errno));
        return check_not_run;
    }
    std::fclose(file);
    // The status is kept so that cleanup follows every outcome of check_source, including its
    // early returns. The returns above need no cleanup, as nothing has been written by then.
    const int status = check_source(options, out, err);
    remove_files(check_work_files);
    return status;
}

}  // namespace vorska
