/*
 * Turns the findings of a check into the text shown to the user. format_check_report writes the
 * heading and the size and header warnings, then hands one growing string to helpers that add the
 * origin, length and byte lines, and last the verdict. The helpers only read the findings and add
 * nothing where their part is empty, but the summary always ends the report with one line. Offsets
 * are named through the labels, which are expected in order of offset.
 */
#include "driver/check/report.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "driver/check/pages.h"
#include "driver/common/work_directory.h"
#include "driver/common/work_files.h"
#include "module/format.h"
#include "module/plural.h"

namespace vorska {
namespace {

// Reads a byte difference, known only modulo 256, as a signed number: 0x02 gives +2 and 0xFF gives
// -1. 0x80 could be either sign and is written as +128.
std::string signed_step(std::uint8_t step)
{
    const int value = step <= 0x80 ? step : step - 0x100;
    return (value >= 0 ? "+" : "") + std::to_string(value);
}

std::string offset_and_label(std::span<const Label> labels, std::size_t offset)
{
    std::string text = "offset " + address_hex(offset);
    const std::string label = label_before(labels, offset);
    // An offset before the first label, or a program without labels, is reported as the bare
    // offset.
    if (!label.empty()) {
        text += " (" + label + ")";
    }
    return text;
}

// What the two build images say of one offending byte.
std::string describe_build_byte(std::uint8_t low, std::uint8_t high)
{
    const std::string origins =
        "origins " + address_hex(0) + " and " + address_hex(high_build_page * page_size);
    // A byte equal in both images looks like a constant, so the text must say that the trouble
    // shows only at other origins.
    if (low == high) {
        return "stays " + byte_hex(low) + " between " + origins + " but changes at other origins";
    }
    // The cast makes the difference wrap, so a high byte going from 0xFF to 0x00 still counts as
    // +1.
    const std::uint8_t step = static_cast<std::uint8_t>(high - low);
    const std::string values = " (" + byte_hex(low) + " to " + byte_hex(high) + ")";
    // The step is the one expected of an address high byte, yet the byte is among the findings, so
    // the text blames its meaning and not its step.
    if (step == address_high_byte_step) {
        return "changes by +1 between " + origins + values + ", but is no address high byte";
    }
    return "changes by " + signed_step(step) + ", not +1, between " + origins + values;
}

void append_length_lines(std::string& report, std::span<const std::uint8_t> low,
                         const CheckFindings& findings, std::span<const Label> labels)
{
    for (const LengthMismatch& length : findings.lengths) {
        report += "the program is " + std::to_string(low.size()) + " bytes at " + address_hex(0) +
                  " and " + std::to_string(length.length) + " bytes at " +
                  address_hex(length.origin) + ": its length depends on the origin; the images " +
                  "first differ at " + offset_and_label(labels, length.first_difference) + "\n";
        // Labels carry offsets for the two build origins only, so a label that moves can be named
        // only when the mismatch is at the higher of them.
        if (length.origin != high_build_page * page_size) {
            continue;
        }
        // As the labels are ordered by offset, the first one whose two offsets differ is the
        // lowest in the program, which narrows down where the length starts to change.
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

// Writes one entry for each offending offset, followed by a line for each page where relocation
// and the assembler disagree. Every offset in the findings must lie within both images, as both
// are indexed without a check.
void append_byte_lines(std::string& report, std::span<const std::uint8_t> low,
                       std::span<const std::uint8_t> high, const CheckFindings& findings,
                       std::span<const Label> labels)
{
    std::vector<std::size_t> offsets = findings.not_plus_one;
    for (const ByteMismatch& mismatch : findings.mismatches) {
        offsets.push_back(mismatch.offset);
    }
    // A byte wrong at three pages has three mismatches and may also be in not_plus_one; without
    // this it would be reported several times.
    offsets = sorted_unique(std::move(offsets));

    for (const std::size_t offset : offsets) {
        std::vector<const ByteMismatch*> wrong;
        for (const ByteMismatch& mismatch : findings.mismatches) {
            if (mismatch.offset == offset) {
                wrong.push_back(&mismatch);
            }
        }
        // These pages keep the order of findings.mismatches, and format_pages joins only adjacent
        // ascending ones into ranges.
        std::vector<unsigned> wrong_pages;
        for (const ByteMismatch* mismatch : wrong) {
            wrong_pages.push_back(mismatch->page);
        }
        report += offset_and_label(labels, offset) + ": " +
                  describe_build_byte(low[offset], high[offset]);
        // The offset came from not_plus_one alone: its step between the build origins is wrong,
        // but no checked page showed a wrong result.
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

std::string pages_text(std::span<const unsigned> pages)
{
    return (pages.size() == 1 ? "page " : "pages ") + format_pages(pages);
}

// Assemblies whose labels did not move, and what keeps the check from
// proving that they did.
void append_origin_lines(std::string& report, const CheckFindings& findings)
{
    if (!findings.origin_stays.empty()) {
        std::vector<unsigned> pages;
        for (const OriginStays& stays : findings.origin_stays) {
            pages.push_back(stays.page);
        }
        pages = sorted_unique(std::move(pages));
        // One label serves as the example for all the pages listed; it is the first one recorded.
        const OriginStays& first = findings.origin_stays.front();
        report += "the origin does not move with the ORG line";
        if (findings.org_line != 0) {
            report += " (line " + std::to_string(findings.org_line) + ")";
        }
        // Equal addresses mean that the label did not move at all. Otherwise it moved by another
        // amount than the page asks for, such as from 0x0012 to 0x0112 at page 0x03, and both
        // addresses are shown.
        if (first.at_page == first.at_zero) {
            report += ": label " + first.label + " stays at " + address_hex(first.at_zero) +
                      " at " + pages_text(pages) + "\n";
        } else {
            report += ": no label moves by the page at " + pages_text(pages) + "; label " +
                      first.label + " lies at " + address_hex(first.at_zero) + " at origin " +
                      address_hex(0) + " and at " + address_hex(first.at_page) + " at origin " +
                      address_hex(first.page * page_size) + "\n";
        }
    }
    if (!findings.no_symbol_table.empty()) {
        report += "the assembler left no symbol table for " +
                  pages_text(sorted_unique(findings.no_symbol_table)) +
                  ": the check cannot prove that the origin moved\n";
    }
    if (findings.no_label) {
        report += "the program has no label: the check cannot prove that the origin moved\n";
    }
}

// Adds the closing verdict. The cases are tried in order and each of the first three returns, so
// the list of reasons is built only for a source that fails for more than its module size.
void append_summary(std::string& report, std::string_view source_path,
                    const CheckFindings& findings)
{
    // This must come before the plain success below, which would otherwise claim relocation
    // although the origin was never shown to move.
    if (check_succeeded(findings) && !origin_proved(findings)) {
        report += std::string(source_path) +
                  " is not proved to relocate: every checked page matches the assembler, but "
                  "the origin is not shown to move\n";
        return;
    }
    if (check_succeeded(findings)) {
        report +=
            std::string(source_path) + " relocates: every checked page matches the assembler\n";
        return;
    }
    // The check has failed here; with none of these four kinds of finding, the module size is
    // given as the cause.
    const bool relocates = findings.lengths.empty() && findings.not_plus_one.empty() &&
                           findings.mismatches.empty() && findings.origin_stays.empty();
    if (relocates) {
        report += std::string(source_path) +
                  " relocates at every checked page, but vorska refuses its module as too large\n";
        return;
    }
    std::vector<std::string> reasons;
    if (!findings.origin_stays.empty()) {
        reasons.push_back("its labels do not move with the origin of its ORG line");
    }
    if (!findings.lengths.empty()) {
        reasons.push_back("its length depends on the origin");
    }
    if (!findings.not_plus_one.empty()) {
        reasons.push_back(plural(findings.not_plus_one.size(), "byte") +
                          (findings.not_plus_one.size() == 1 ? " changes" : " change") +
                          " by other than +1 between the build origins");
    }
    if (!findings.mismatches.empty()) {
        // A mismatch is one byte at one page, so bytes and pages are counted apart: offset 5 wrong
        // at pages 2 and 3 is 1 byte wrong at 2 pages.
        std::vector<std::size_t> offsets;
        std::vector<unsigned> pages;
        for (const ByteMismatch& mismatch : findings.mismatches) {
            offsets.push_back(mismatch.offset);
            pages.push_back(mismatch.page);
        }
        offsets = sorted_unique(std::move(offsets));
        pages = sorted_unique(std::move(pages));
        reasons.push_back("relocation gets " + plural(offsets.size(), "byte") + " wrong at " +
                          std::to_string(pages.size()) + " of " +
                          plural(findings.pages.size(), "page"));
    }
    // Size is added as a further reason here, since the case where it stands alone has returned
    // above.
    if (module_too_large(findings)) {
        reasons.push_back("its module is too large for vorska");
    }
    report += std::string(source_path) + " does not relocate: ";
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        report += (i == 0 ? "" : "; ") + reasons[i];
    }
    report += "\n";
}

}  // namespace

std::string format_check_report(std::string_view source_path, std::span<const std::uint8_t> low,
                                std::span<const std::uint8_t> high, const CheckFindings& findings,
                                std::span<const Label> labels)
{
    std::string report =
        "checking " + std::string(source_path) + ": " + plural(low.size(), "byte") + " at origin ";
    // Without an origin taken from the labels, the heading gives 0x0000, the origin of the low
    // image.
    report += findings.labels_origin ? address_hex(*findings.labels_origin) + " as its labels show"
                                     : address_hex(0);
    // The count of relocated bytes is given only when both images have the same length, since
    // otherwise their bytes do not pair up by offset.
    if (low.size() == high.size()) {
        report += ", " + std::to_string(findings.marked) + " of them relocated";
    }
    report += findings.pages.empty() ? std::string("; no page checked")
                                     : "; pages " + format_pages(findings.pages);
    report += "\n";
    if (module_too_large(findings)) {
        report += "the module file is " + std::to_string(findings.module_size) +
                  " bytes, more than the " + std::to_string(max_module_size) +
                  " bytes vorska writes: vorska stops at the size limit\n";
    }
    const HeaderCover& cover = findings.header_cover;
    if (cover.code_bytes != 0 || cover.relocated_bytes != 0) {
        report += "warning: " + header_cover_text(cover) + "\n";
    }
    append_origin_lines(report, findings);
    append_length_lines(report, low, findings, labels);
    append_byte_lines(report, low, high, findings, labels);
    append_summary(report, source_path, findings);
    return report;
}

}  // namespace vorska
