#include "driver/check_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "driver/build.h"
#include "driver/check_core.h"
#include "driver/check_pages.h"
#include "driver/check_report.h"
#include "driver/symbols.h"
#include "module/byte_io.h"
#include "module/format.h"
#include "module/relocation_image.h"
#include "source/origin_variants.h"

namespace vorska {
namespace {

constexpr const char* program_name = "vorska-check";

void print_error(std::FILE* err, const std::string& message)
{
    std::fprintf(err, "%s: %s\n", program_name, message.c_str());
}

std::string_view as_text(std::span<const std::uint8_t> bytes)
{
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

SymbolTable read_symbols(const char* path)
{
    Bytes text;
    if (!read_whole_file(path, text)) {
        return {};
    }
    return SymbolTable{true, parse_symbol_table(as_text(text))};
}

// Writes the variant of the source at `page` and assembles it; the image in
// `image`, false when the assembler left none.
bool assemble_page(std::span<const std::uint8_t> source, unsigned page, Bytes& image,
                   SymbolTable& symbols, std::FILE* err)
{
    const OriginVariant variant{page_variant_path, page};
    OrgLine org;
    if (!write_origin_variants(source, std::span(&variant, 1), org)) {
        print_error(err, "can't write " + std::string(page_variant_path));
        return false;
    }
    std::remove(page_image_path);
    run_assembler(page_variant_path);
    if (!read_whole_file(page_image_path, image)) {
        print_error(err, "the assembler wrote no image at origin " + address_hex(page * page_size) +
                             " (" + page_image_path + ")");
        return false;
    }
    symbols = read_symbols(page_symbols_path);
    return true;
}

// Builds the two build variants and their images; false with a message on
// `err` when the check can't go on.
bool assemble_build_variants(const std::string& source_path, std::span<const std::uint8_t> source,
                             Bytes& low, Bytes& high, OrgLine& org, std::FILE* err)
{
    if (!write_origin_variants(source, build_variants, org)) {
        print_error(err, "can't write " + std::string(low_variant.path) + " and " +
                             high_variant.path);
        return false;
    }
    if (!org.found) {
        print_error(err, source_path + ": " + no_org_line_text(org));
        return false;
    }
    std::remove(low_image_path);
    std::remove(high_image_path);
    run_assembler(high_variant.path);
    run_assembler(low_variant.path);
    if (!read_whole_file(low_image_path, low) || !read_whole_file(high_image_path, high)) {
        print_error(err, "the assembler wrote no image of " + std::string(low_variant.path) +
                             " or " + high_variant.path);
        return false;
    }
    return true;
}

int check_source(const CheckOptions& options, std::span<const std::uint8_t> text, std::FILE* out,
                 std::FILE* err)
{
    const std::string& source = options.source_path;
    Bytes low;
    Bytes high;
    OrgLine org;
    if (!assemble_build_variants(source, text, low, high, org, err)) {
        return check_not_run;
    }
    Bytes module;
    CheckFindings findings;
    findings.org_line = org.line;
    if (!check_build_images(low, high, module, findings)) {
        print_error(err, "out of memory");
        return check_not_run;
    }
    const SymbolTable low_symbols = read_symbols(low_symbols_path);
    const SymbolTable high_symbols = read_symbols(high_symbols_path);
    const std::vector<std::string> constants = constant_names(as_text(text));
    check_origin_moved(low_symbols, high_symbols, high_build_page, constants, findings);
    const std::vector<Label> labels =
        find_labels(low_symbols.symbols, low.size(), high_symbols.symbols, high.size());

    const std::optional<unsigned> highest = highest_page(std::max(low.size(), high.size()));
    if (!highest) {
        print_error(err, "the program, " + std::to_string(low.size()) + " bytes, is longer than " +
                             std::to_string(address_space_size) + " bytes");
        return check_not_run;
    }
    const std::vector<unsigned> pages = chosen_pages(options.all_pages, options.pages, *highest);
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
            Bytes assembled;
            SymbolTable symbols;
            if (!assemble_page(text, page, assembled, symbols, err)) {
                return check_not_run;
            }
            if (!check_page(low, module, page, assembled, findings)) {
                print_error(err, "out of memory");
                return check_not_run;
            }
            check_origin_moved(low_symbols, symbols, page, constants, findings);
        }
    }
    const std::string report = format_check_report(source, low, high, findings, labels);
    std::fputs(report.c_str(), out);
    if (!check_succeeded(findings)) {
        return check_failed;
    }
    return origin_proved(findings) ? check_passed : check_not_run;
}

}  // namespace

bool read_source(const std::string& path, std::size_t limit, Bytes& source, std::string& error)
{
    source.clear();
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file == -1) {
        error = "can't open " + path + ": " + std::strerror(errno);
        return false;
    }
    constexpr std::size_t chunk = 64 * 1024;
    bool ok = true;
    for (;;) {
        // One byte beyond the limit tells a source that is too long.
        const std::size_t want = std::min(chunk, limit + 1 - source.size());
        const std::size_t had = source.size();
        if (!try_resize(source, had + want)) {
            error = "out of memory reading " + path;
            ok = false;
            break;
        }
        const ssize_t got = ::read(file, source.data() + had, want);
        if (got < 0 && errno == EINTR) {
            source.resize(had);
            continue;
        }
        if (got < 0) {
            error = "can't read " + path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        source.resize(had + static_cast<std::size_t>(got));
        if (got == 0) {
            break;
        }
        if (source.size() > limit) {
            error = path + " is longer than " + std::to_string(limit) + " bytes";
            ok = false;
            break;
        }
    }
    ::close(file);
    if (!ok) {
        source.clear();
        source.shrink_to_fit();
    }
    return ok;
}

bool is_check_work_file(const std::string& source_path)
{
    return is_one_of(source_path, check_work_files);
}

void remove_check_work_files()
{
    remove_files(check_work_files);
}

int run_check(const CheckOptions& options, std::FILE* out, std::FILE* err)
{
    const std::string& source = options.source_path;
    if (is_check_work_file(source)) {
        print_error(err, source + " is one of the check's work files; rename it");
        return check_not_run;
    }
    Bytes text;
    std::string error;
    if (!read_source(source, max_source_size, text, error)) {
        print_error(err, error);
        return check_not_run;
    }
    const int status = check_source(options, text, out, err);
    remove_check_work_files();
    return status;
}

}  // namespace vorska
