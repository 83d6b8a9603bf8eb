/*
 * Tests whether a source yields a correct relocatable module by relocating that module to a set of
 * pages and comparing each result with the source assembled there. run_check takes the directory
 * lock and calls check_source, which assembles the two build variants, makes the module in memory
 * and then goes through the pages with assemble_page and check_page. What they find gathers in one
 * CheckFindings, from which format_check_report makes the text and check_succeeded the verdict.
 * Sources, images and symbol tables pass between this process and the assembler as work files with
 * fixed names.
 */
#include "driver/check.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "driver/build.h"
#include "driver/directory_lock.h"
#include "module/format.h"
#include "module/module_reader.h"
#include "module/relocation_image.h"

namespace vorska {
namespace {

constexpr const char* program_name = "vorska-check";
constexpr const char* usage_line = "usage: vorska-check [--all-pages] SOURCE.A [PAGE...]\n";
constexpr const char* help_text =
    "Checks that SOURCE.A relocates: builds its module as vorska does, places it\n"
    "at each check page and compares it with the source assembled there.\n"
    "\n"
    "  -a, --all-pages  check every page at which the program fits below 0x10000\n"
    "  -h, --help       print this help and exit\n"
    "  -V, --version    print the version and exit\n"
    "\n"
    "PAGE is a number from 0 to 255, decimal or hexadecimal after 0x, # or $;\n"
    "page P stands for origin P*256.  Without PAGE arguments the pages 0x02,\n"
    "0x03, 0x7F, 0x80 and the highest page at which the program fits are checked.\n"
    "Bytes 0 to 9 lie under the module header and are not compared.\n"
    "Runs \"zmac 1.a\", \"zmac 2.a\" and \"zmac 3.a\" in the current directory.\n"
    "Exit status: 0 every page matches, 1 a mismatch, 2 the check could not run.\n";

// Candidates only, in ascending order: default_pages leaves out those above the highest page of
// the program and adds that page at the end.
constexpr unsigned default_check_pages[] = {0x02, 0x03, 0x7F, 0x80};
// The step a relocated byte has to show between the two build images; a byte that differs by any
// other step is recorded in not_plus_one.
constexpr std::uint8_t address_high_byte_step = 1;

// A symbol value: 0ABCDH, 0x, $ or # hexadecimal, or decimal.
std::optional<std::uint32_t> parse_symbol_value(std::string_view text)
{
    constexpr unsigned limit = 0xFFFFFFU;
    std::optional<unsigned> value;
    // The suffix is tested before the decimal case, so "10H" reads as 16. The size test keeps a
    // lone "H" from being handed on as an empty number.
    if (text.size() > 1 && (text.back() == 'H' || text.back() == 'h')) {
        value = parse_number(text.substr(0, text.size() - 1), hex_base, limit);
    } else if (text.starts_with("0x") || text.starts_with("0X")) {
        value = parse_number(text.substr(2), hex_base, limit);
    } else if (text.starts_with("$") || text.starts_with("#")) {
        value = parse_number(text.substr(1), hex_base, limit);
    } else {
        value = parse_number(text, decimal_base, limit);
    }
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    // The sizes have to match before std::equal runs, because it reads as many characters from b
    // as a has. Only ASCII letters are folded, whatever the locale.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// The words are views into line and last only as long as the text behind it. A run of blanks is
// one separator, and "\r" counts as a blank so that a line ending in CR LF gives the same words as
// one ending in LF.
std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) {
            ++at;
        }
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') {
            ++at;
        }
        // After trailing blanks both at and start stand at the end of the line; without this test
        // an empty word would be added.
        if (at > start) {
            words.push_back(line.substr(start, at - start));
        }
    }
    return words;
}

// When one span is the beginning of the other, the result is the shorter length: 1 2 3 against 1 2
// 3 4 gives 3. Equal spans give their common length, so a result alone doesn't prove a difference.
std::size_t first_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t j = 0;
    while (j < common && a[j] == b[j]) {
        ++j;
    }
    return j;
}

// digits is a minimum width and cuts nothing off: 0x10000 with 4 digits is still written in full.
std::string hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string byte_hex(unsigned value)
{
    return hex(value, 2);
}

std::string address_hex(std::size_t value)
{
    return hex(static_cast<unsigned>(value), 4);
}

// Reads the step as a signed byte, except that 0x80 counts as positive: 0xFF gives "-1", 0x81
// gives "-127" and 0x80 gives "+128".
std::string signed_step(std::uint8_t step)
{
    const int value = step <= 0x80 ? step : step - 0x100;
    return (value >= 0 ? "+" : "") + std::to_string(value);
}

std::string plural(std::size_t count, const char* word)
{
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// Gives, for example, "offset 0x0123 (loop+3)". Without a label at or before the offset the part
// in parentheses is left out.
std::string offset_and_label(std::span<const Label> labels, std::size_t offset)
{
    std::string text = "offset " + address_hex(offset);
    const std::string label = label_before(labels, offset);
    if (!label.empty()) {
        text += " (" + label + ")";
    }
    return text;
}

bool is_not_plus_one(std::uint8_t low, std::uint8_t high)
{
    // The operands are subtracted as int, and the cast brings the result back to a byte, so a wrap
    // still counts as plus one: low 0xFF and high 0x00 give -255, which becomes 1.
    return static_cast<std::uint8_t>(high - low) != address_high_byte_step;
}

// What the two build images say of one offending byte.
std::string describe_build_byte(std::uint8_t low, std::uint8_t high)
{
    const std::string origins =
        "origins " + address_hex(0) + " and " + address_hex(high_build_page * page_size);
    // Bytes that are equal here are never in not_plus_one, so this one is reported because a
    // checked page showed it wrong, as when a value changes only from some later origin on.
    if (low == high) {
        return "stays " + byte_hex(low) + " between " + origins + " but changes at other origins";
    }
    const std::uint8_t step = static_cast<std::uint8_t>(high - low);
    const std::string values = " (" + byte_hex(low) + " to " + byte_hex(high) + ")";
    // A step of +1 isn't in not_plus_one either: between the build origins the byte looked like an
    // address high byte, and only a checked page showed that it doesn't follow the origin.
    if (step == address_high_byte_step) {
        return "changes by +1 between " + origins + values + ", but is no address high byte";
    }
    return "changes by " + signed_step(step) + ", not +1, between " + origins + values;
}

// Adds one line for each origin at which the image is longer or shorter than the one at origin 0,
// and nothing when all lengths agree.
void append_length_lines(std::string& report, std::span<const std::uint8_t> low,
                         const CheckFindings& findings, std::span<const Label> labels)
{
    for (const LengthMismatch& length : findings.lengths) {
        report += "the program is " + std::to_string(low.size()) + " bytes at " + address_hex(0) +
                  " and " + std::to_string(length.length) + " bytes at " +
                  address_hex(length.origin) + ": its length depends on the origin; the images " +
                  "first differ at " + offset_and_label(labels, length.first_difference) + "\n";
        // A Label holds offsets for the two build origins only, so a moved label can be named for
        // the high build origin but not for other pages.
        if (length.origin != high_build_page * page_size) {
            continue;
        }
        // The labels are in ascending order of their offset at origin 0, so the first hit is the
        // one nearest the program start.
        const auto moved = std::find_if(labels.begin(), labels.end(), [](const Label& label) {
            return label.high_offset != label.offset;
        });
        if (moved != labels.end()) {
            report += "the first label that moves against the program start is " + moved->name +
                      ", at offset " + address_hex(moved->offset) + " at " + address_hex(0) +
                      " and at offset " +
                      address_hex(static_cast<std::size_t>(moved->high_offset)) + " at " +
                      address_hex(length.origin) + "\n";
        }
    }
}

// Indexes low and high with the recorded offsets. That stays in range because check_build_images
// records offsets only for images of equal length, and check_source calls check_page only when the
// lengths agree.
void append_byte_lines(std::string& report, std::span<const std::uint8_t> low,
                       std::span<const std::uint8_t> high, const CheckFindings& findings,
                       std::span<const Label> labels)
{
    std::vector<std::size_t> offsets = findings.not_plus_one;
    for (const ByteMismatch& mismatch : findings.mismatches) {
        offsets.push_back(mismatch.offset);
    }
    // An offset can be in both lists, and in mismatches once for each page. Sorting and removing
    // duplicates gives each byte one entry, in address order.
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());

    for (const std::size_t offset : offsets) {
        // The pointers stay valid because findings isn't changed here. They follow the order in
        // which the pages were checked, which is ascending, as format_pages needs it to join pages
        // into ranges.
        std::vector<const ByteMismatch*> wrong;
        for (const ByteMismatch& mismatch : findings.mismatches) {
            if (mismatch.offset == offset) {
                wrong.push_back(&mismatch);
            }
        }
        std::vector<unsigned> wrong_pages;
        for (const ByteMismatch* mismatch : wrong) {
            wrong_pages.push_back(mismatch->page);
        }
        report += offset_and_label(labels, offset) + ": " +
                  describe_build_byte(low[offset], high[offset]);
        // With no mismatch the offset came from not_plus_one alone: every checked page agreed, but
        // the step shows that the byte is no address high byte, and the check still fails.
        if (wrong.empty()) {
            report += "; right by chance at the checked pages\n";
            continue;
        }
        report += "; wrong at " + std::to_string(wrong.size()) + " of " +
                  plural(findings.pages.size(), "page") + ": " + format_pages(wrong_pages) + "\n";
        for (const ByteMismatch* mismatch : wrong) {
            report += "  at page " + byte_hex(mismatch->page) + " (origin " +
                      address_hex(mismatch->page * page_size) + ") relocation gives " +
                      byte_hex(mismatch->relocated) + ", the assembler " +
                      byte_hex(mismatch->assembled) + "\n";
        }
    }
}

void append_summary(std::string& report, std::string_view source_path,
                    const CheckFindings& findings)
{
    if (check_succeeded(findings)) {
        report +=
            std::string(source_path) + " relocates: every checked page matches the assembler\n";
        return;
    }
    // The kinds of finding don't exclude each other, so the reasons are collected first and joined
    // with semicolons below.
    std::vector<std::string> reasons;
    if (!findings.lengths.empty()) {
        reasons.push_back("its length depends on the origin");
    }
    if (!findings.not_plus_one.empty()) {
        // plural only adjusts the noun; the verb is chosen here, for "1 byte changes" and "2 bytes
        // change".
        reasons.push_back(plural(findings.not_plus_one.size(), "byte") +
                          (findings.not_plus_one.size() == 1 ? " changes" : " change") +
                          " by other than +1 between the build origins");
    }
    if (!findings.mismatches.empty()) {
        std::vector<std::size_t> offsets;
        std::vector<unsigned> pages;
        for (const ByteMismatch& mismatch : findings.mismatches) {
            offsets.push_back(mismatch.offset);
            pages.push_back(mismatch.page);
        }
        // mismatches has one entry for each byte and page, in page order, so both lists need
        // sorting before unique. Offset 0x20 wrong at pages 2 and 3 and offset 0x30 wrong at page
        // 3 are three entries, but count as 2 bytes at 2 pages.
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
        std::sort(pages.begin(), pages.end());
        pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
        reasons.push_back("relocation gets " + plural(offsets.size(), "byte") + " wrong at " +
                          std::to_string(pages.size()) + " of " +
                          plural(findings.pages.size(), "page"));
    }
    report += std::string(source_path) + " does not relocate: ";
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        report += (i == 0 ? "" : "; ") + reasons[i];
    }
    report += "\n";
}

void print_error(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", program_name, message.c_str());
}

// An unreadable table gives no symbols rather than an error: labels only help to read the report,
// and the check can go on with bare offsets.
std::vector<std::pair<std::string, std::uint32_t>> read_symbols(const char* path)
{
    Bytes text;
    if (!read_whole_file(path, text)) {
        return {};
    }
    // The view into text is good for this call only; parse_symbol_table copies the names into
    // strings, so the result outlives the buffer.
    return parse_symbol_table(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

// Writes the variant of the source at `page` and assembles it; the image in
// `image`, false when the assembler left none.
bool assemble_page(const std::string& source_path, unsigned page, Bytes& image)
{
    // Two hexadecimal digits of the page and a zero low byte: page 0x7F gives "#7F00". With a page
    // of at most 255 that is six characters including the terminator.
    char operand[8];
    std::snprintf(operand, sizeof operand, "#%02X00", page);
    const OriginVariant variant{page_variant_path, operand};
    if (!write_origin_variants(source_path.c_str(), std::span(&variant, 1))) {
        print_error("can't write " + std::string(page_variant_path));
        return false;
    }
    // run_assembler doesn't report failure. Without the removal, the image of the page before
    // would be taken for this one; with it, a failed run shows as a missing file.
    std::remove(page_image_path);
    run_assembler(page_variant_path);
    if (!read_whole_file(page_image_path, image)) {
        print_error("the assembler wrote no image at origin " + address_hex(page * page_size) +
                    " (" + page_image_path + ")");
        return false;
    }
    return true;
}

// Builds the two build variants and their images; false with a message on
// standard error when the check can't go on.
bool assemble_build_variants(const std::string& source_path, Bytes& low, Bytes& high)
{
    if (!write_origin_variants(source_path.c_str(), build_variants)) {
        print_error("can't read " + source_path + " or write " + low_variant.path + " and " +
                    high_variant.path);
        return false;
    }
    Bytes low_text;
    Bytes high_text;
    // The variants are written for different origins, so equal texts mean that no ORG line was
    // changed. Assembling them would give two equal images, and the comparison between origins
    // would say nothing.
    if (read_whole_file(low_variant.path, low_text) &&
        read_whole_file(high_variant.path, high_text) && low_text == high_text) {
        print_error(source_path + " has no ORG line: it can't be assembled at another origin");
        return false;
    }
    // Images of an earlier run have to go first, so that a file found after the two assembler runs
    // was written by them.
    std::remove(low_image_path);
    std::remove(high_image_path);
    run_assembler(high_variant.path);
    run_assembler(low_variant.path);
    if (!read_whole_file(low_image_path, low) || !read_whole_file(high_image_path, high)) {
        print_error("the assembler wrote no image of " + std::string(low_variant.path) + " or " +
                    high_variant.path);
        return false;
    }
    return true;
}

// The list is ascending and free of duplicates in all three cases, so no page is assembled twice
// and format_pages can form ranges. Pages named by the user are not held to highest here;
// check_source refuses those that are too high.
std::vector<unsigned> chosen_pages(const CheckOptions& options, unsigned highest)
{
    if (options.all_pages) {
        std::vector<unsigned> pages;
        for (unsigned page = 0; page <= highest; ++page) {
            pages.push_back(page);
        }
        return pages;
    }
    if (options.pages.empty()) {
        return default_pages(highest);
    }
    std::vector<unsigned> pages = options.pages;
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return pages;
}

// Expects the caller to hold the directory lock and to remove the work files afterwards, also
// after a failure. A step that can't be done gives check_not_run, which keeps it apart from a
// program that was compared and found wrong.
int check_source(const CheckOptions& options)
{
    const std::string& source = options.source_path;
    Bytes low;
    Bytes high;
    if (!assemble_build_variants(source, low, high)) {
        return check_not_run;
    }
    Bytes module;
    CheckFindings findings;
    // Has to run before the pages: it makes the module that check_page relocates, and its findings
    // decide whether there are pages to check at all.
    if (!check_build_images(low, high, module, findings)) {
        print_error("out of memory");
        return check_not_run;
    }
    const std::vector<Label> labels = find_labels(read_symbols(low_symbols_path), low.size(),
                                                  read_symbols(high_symbols_path), high.size());

    // The longer image decides, so the limit holds for both build images even when their lengths
    // differ.
    const std::optional<unsigned> highest = highest_page(std::max(low.size(), high.size()));
    if (!highest) {
        print_error("the program, " + std::to_string(low.size()) + " bytes, is longer than " +
                    std::to_string(address_space_size) + " bytes");
        return check_not_run;
    }
    const std::vector<unsigned> pages = chosen_pages(options, *highest);
    // Goes through the whole list before the first page is assembled, so a page that is too high
    // ends the check without a partial run.
    for (const unsigned page : pages) {
        if (page > *highest) {
            print_error("page " + byte_hex(page) + ": the program, " + std::to_string(low.size()) +
                        " bytes, does not fit below " + hex(address_space_size, 5) +
                        " there; the highest page is " + byte_hex(*highest));
            return check_not_run;
        }
    }
    // A length that differs between the build origins leaves no module to check.
    if (findings.lengths.empty()) {
        for (const unsigned page : pages) {
            Bytes assembled;
            if (!assemble_page(source, page, assembled)) {
                return check_not_run;
            }
            if (!check_page(low, module, page, assembled, findings)) {
                print_error("out of memory");
                return check_not_run;
            }
        }
    }
    const std::string report = format_check_report(source, low, high, findings, labels);
    std::fputs(report.c_str(), stdout);
    return check_succeeded(findings) ? check_passed : check_failed;
}

}  // namespace

bool parse_check_command_line(int argc, char** argv, CheckOptions& options, std::string& error)
{
    static const option long_options[] = {
        {"all-pages", no_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    options = CheckOptions{};
    optind = 0;  // start afresh, also when called more than once
    // Turns off the messages of getopt_long itself; the text goes to the caller in error and is
    // printed with the program name.
    opterr = 0;
    int option = 0;
    while ((option = getopt_long(argc, argv, "ahV", long_options, nullptr)) != -1) {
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
            default:
                error = "unknown option " + std::string(argv[optind - 1]);
                return false;
        }
    }
    // Returns before the operands are looked at, so "--help" works without a source.
    if (options.help || options.version) {
        return true;
    }
    if (optind >= argc) {
        error = "no source given";
        return false;
    }
    // By default getopt_long of the GNU library moves the operands behind the options, so the
    // source is at optind and the pages follow it, even when an option was written between them.
    options.source_path = argv[optind];
    for (int i = optind + 1; i < argc; ++i) {
        const std::optional<std::uint8_t> page = parse_page(argv[i]);
        if (!page) {
            error = "page " + std::string(argv[i]) + " is not a number from 0 to 255";
            return false;
        }
        options.pages.push_back(*page);
    }
    // chosen_pages would pass over the named pages when all_pages is set, so the combination is
    // refused instead of being half obeyed.
    if (options.all_pages && !options.pages.empty()) {
        error = "--all-pages and PAGE arguments exclude each other";
        return false;
    }
    return true;
}

// The highest page P for which P*256 plus length stays within 0x10000. For 1000 bytes, 64536 / 256
// gives 252, and the program ends at 64512 + 1000 = 65512; page 253 would take it past the end.
std::optional<unsigned> highest_page(std::size_t length)
{
    if (length > address_space_size) {
        return std::nullopt;
    }
    const std::size_t highest = (address_space_size - length) / page_size;
    // An empty program would give 256, one more than a page byte can hold, so the result is held
    // to the last page.
    return static_cast<unsigned>(std::min<std::size_t>(highest, page_count - 1));
}

// The result is ascending, never empty, and ends with highest. For highest 0x50 it is 0x02, 0x03,
// 0x50.
std::vector<unsigned> default_pages(unsigned highest)
{
    std::vector<unsigned> pages;
    for (const unsigned page : default_check_pages) {
        if (page <= highest) {
            pages.push_back(page);
        }
    }
    // Only a program so long that not even page 0x02 fits gets here. The loop takes the pages
    // below highest and the step after it adds highest: 1 gives pages 0 and 1, and 0 gives page 0
    // alone.
    if (pages.empty()) {
        for (unsigned page = 0; page < highest; ++page) {
            pages.push_back(page);
        }
    }
    // highest may be one of the candidates, as with 0x80, and must not be listed twice.
    if (pages.empty() || pages.back() != highest) {
        pages.push_back(highest);
    }
    return pages;
}

// Takes lines of the form NAME EQU VALUE and passes over lines of another shape or with a value
// that can't be read, so other text in the file does no harm. Words after the third are ignored.
// Symbols keep the order of the file, and a repeated name is kept each time.
std::vector<std::pair<std::string, std::uint32_t>> parse_symbol_table(std::string_view text)
{
    std::vector<std::pair<std::string, std::uint32_t>> symbols;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline gives npos: substr has then taken the rest, and removing
        // the whole text ends the loop. Only the view moves, so line stays valid.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::vector<std::string_view> words = split_words(line);
        if (words.size() < 3 || !equals_ignoring_case(words[1], "EQU")) {
            continue;
        }
        if (const std::optional<std::uint32_t> value = parse_symbol_value(words[2])) {
            symbols.emplace_back(std::string(words[0]), *value);
        }
    }
    return symbols;
}

// Pairs the symbols of the two builds by name and turns each value into an offset from the start
// of its own program. Names found in only one table are dropped; of a name repeated in high, the
// first entry counts.
std::vector<Label> find_labels(std::span<const std::pair<std::string, std::uint32_t>> low,
                               std::size_t low_length,
                               std::span<const std::pair<std::string, std::uint32_t>> high,
                               std::size_t high_length)
{
    constexpr std::uint32_t high_origin = high_build_page * page_size;
    std::vector<Label> labels;
    for (const auto& [name, value] : low) {
        // clang 14 can't capture a structured binding in a lambda.
        const std::string& wanted = name;
        const auto other = std::find_if(high.begin(), high.end(), [&wanted](const auto& symbol) {
            return symbol.first == wanted;
        });
        if (other == high.end()) {
            continue;
        }
        // A value that is the same at both origins usually belongs to a constant. It is kept only
        // when it could be an address inside both programs; a constant 5, for instance, lies below
        // the high origin and is dropped. A value that changes with the origin is kept without a
        // range test.
        const bool moves = other->second != value;
        const bool within = value <= low_length && other->second >= high_origin &&
                            other->second - high_origin <= high_length;
        if (moves || within) {
            // The cast has to come before the subtraction. As unsigned numbers, a symbol below the
            // high origin would wrap to a huge offset instead of a negative one.
            labels.push_back(
                Label{name, value, static_cast<std::int64_t>(other->second) - high_origin});
        }
    }
    // label_before stops at the first label beyond its offset and so depends on this order. Being
    // stable, the sort leaves labels of equal offset in table order.
    std::stable_sort(labels.begin(), labels.end(),
                     [](const Label& a, const Label& b) { return a.offset < b.offset; });
    return labels;
}

// Needs labels sorted by offset. With start at 0 and loop at 16, offset 19 gives "loop+3", offset
// 16 gives "loop", and an offset before the first label gives an empty text.
std::string label_before(std::span<const Label> labels, std::size_t offset)
{
    const Label* nearest = nullptr;
    for (const Label& label : labels) {
        if (label.offset > offset) {
            break;
        }
        // The comparison is strict, so of several labels at one offset the first is named.
        if (nearest == nullptr || label.offset > nearest->offset) {
            nearest = &label;
        }
    }
    if (nearest == nullptr) {
        return {};
    }
    const std::size_t distance = offset - nearest->offset;
    return distance == 0 ? nearest->name : nearest->name + "+" + std::to_string(distance);
}

// Joins neighbouring pages into ranges, for which they have to be ascending and without
// duplicates: 2, 3, 4 and 0x7F give "0x02-0x04, 0x7F".
std::string format_pages(std::span<const unsigned> pages)
{
    std::string text;
    for (std::size_t i = 0; i < pages.size();) {
        std::size_t last = i;
        while (last + 1 < pages.size() && pages[last + 1] == pages[last] + 1) {
            ++last;
        }
        text += (text.empty() ? "" : ", ") + byte_hex(pages[i]);
        if (last > i) {
            text += "-" + byte_hex(pages[last]);
        }
        // Goes on behind the whole run; last is at least i, so the loop always advances.
        i = last + 1;
    }
    return text;
}

// False means that the module could not be made. What is wrong with the program itself goes into
// findings, and the result is still true.
bool check_build_images(std::span<const std::uint8_t> low, std::span<const std::uint8_t> high,
                        Bytes& module, CheckFindings& findings)
{
    if (!make_module_image(low, high, module)) {
        return false;
    }
    // When the lengths differ, the code behind the change is shifted and comparing byte by byte
    // would report nearly all of it. Only the lengths and the first difference are kept, and
    // marked stays as it was.
    if (low.size() != high.size()) {
        findings.lengths.push_back(
            LengthMismatch{static_cast<std::uint32_t>(high_build_page * page_size), high.size(),
                           first_difference(low, high)});
        return true;
    }
    for (std::size_t j = header_size; j < low.size(); ++j) {
        if (low[j] != high[j]) {
            // Counts every byte that differs between the images, also those whose step is not +1.
            ++findings.marked;
            if (is_not_plus_one(low[j], high[j])) {
                findings.not_plus_one.push_back(j);
            }
        }
    }
    return true;
}

// Compares the module relocated to page with the image assembled there. As in check_build_images,
// false means that the work could not be done, not that the bytes differ.
bool check_page(std::span<const std::uint8_t> low, std::span<const std::uint8_t> module,
                unsigned page, std::span<const std::uint8_t> assembled, CheckFindings& findings)
{
    // Recorded before any comparison, so the page counts as checked in the report also when its
    // length is wrong.
    findings.pages.push_back(page);
    if (assembled.size() != low.size()) {
        findings.lengths.push_back(LengthMismatch{static_cast<std::uint32_t>(page * page_size),
                                                  assembled.size(),
                                                  first_difference(low, assembled)});
        return true;
    }
    Bytes code;
    // The relocated code may be longer than the program but not shorter, because the loop below
    // reads it up to low.size().
    if (!relocate_module(module, static_cast<std::uint8_t>(page), code) ||
        code.size() < low.size()) {
        return false;
    }
    // Starts behind the header, whose bytes take the place of the first program bytes and would
    // differ without meaning anything.
    for (std::size_t j = header_size; j < low.size(); ++j) {
        if (code[j] != assembled[j]) {
            findings.mismatches.push_back(ByteMismatch{j, page, code[j], assembled[j]});
        }
    }
    return true;
}

// marked plays no part in the verdict, since relocated bytes are normal. A byte in not_plus_one
// fails the check even when every checked page matches.
bool check_succeeded(const CheckFindings& findings)
{
    return findings.lengths.empty() && findings.not_plus_one.empty() && findings.mismatches.empty();
}

std::string format_check_report(std::string_view source_path, std::span<const std::uint8_t> low,
                                std::span<const std::uint8_t> high, const CheckFindings& findings,
                                std::span<const Label> labels)
{
    std::string report = "checking " + std::string(source_path) + ": " +
                         plural(low.size(), "byte") + " at origin " + address_hex(0);
    // With unequal lengths check_build_images returns before it counts, so the number would be a
    // misleading 0.
    if (low.size() == high.size()) {
        report += ", " + std::to_string(findings.marked) + " of them relocated";
    }
    // No page is checked when the two build images differ in length, as there is then no usable
    // module.
    report += findings.pages.empty() ? std::string("; no page checked")
                                     : "; pages " + format_pages(findings.pages);
    report += "\n";
    append_length_lines(report, low, findings, labels);
    append_byte_lines(report, low, high, findings, labels);
    append_summary(report, source_path, findings);
    return report;
}

bool is_check_work_file(const std::string& source_path)
{
    return is_one_of(source_path, check_work_files);
}

void remove_check_work_files()
{
    remove_files(check_work_files);
}

int run_check(const CheckOptions& options)
{
    const std::string& source = options.source_path;
    // Taken before any file is touched, because every run in this directory uses the same work
    // file names.
    if (!lock_current_directory(program_name)) {
        return check_not_run;
    }
    // The check writes over its work files and deletes them at the end, so a source under one of
    // these names would be lost.
    if (is_check_work_file(source)) {
        print_error(source + " is one of the check's work files; rename it");
        return check_not_run;
    }
    // Opened only to learn the reason when it can't be read; the message in
    // assemble_build_variants can't tell a missing source from variants that could not be written.
    std::FILE* file = std::fopen(source.c_str(), "rb");
    if (file == nullptr) {
        print_error("can't open " + source + ": " + std::strerror(errno));
        return check_not_run;
    }
    std::fclose(file);
    const int status = check_source(options);
    // Runs after every status check_source returns, failures included. The returns above need no
    // cleanup, since no work file has been written by then.
    remove_check_work_files();
    return status;
}

int run_vorska_check(int argc, char** argv)
{
    CheckOptions options;
    std::string error;
    if (!parse_check_command_line(argc, argv, options, error)) {
        print_error(error);
        std::fputs(usage_line, stderr);
        return check_not_run;
    }
    // Asked-for help goes to standard output with status 0, while the usage line after a wrong
    // command line goes to standard error with check_not_run. With both help and version given,
    // help wins.
    if (options.help) {
        std::fputs(usage_line, stdout);
        std::fputs(help_text, stdout);
        return check_passed;
    }
    if (options.version) {
        std::printf("%s %s\n", program_name, VORSKA_VERSION);
        return check_passed;
    }
    // Keeps this value when bad_alloc leaves run_check, so running out of memory is never reported
    // as a pass or a mismatch.
    int status = check_not_run;
    try {
        status = run_check(options);
    } catch (const std::bad_alloc&) {
        // Texts and tables of the report that memory could not be had for.
        remove_check_work_files();
        print_error("out of memory");
    }
    std::fflush(stdout);
    return status;
}

}  // namespace vorska
