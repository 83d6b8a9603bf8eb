/*
 * Turns the findings of a check into the text shown to the user. A heading gives the program's
 * size and the pages checked, followed by a line on module size if it is over the limit, the
 * length differences, the offending bytes by offset, and a closing verdict. The helpers append to
 * one string in that order and change nothing in the findings. Offsets are from the program start,
 * and are named by the nearest label when there is one.
 */
#include "driver/check_report.h"

#include <algorithm>
#include <vector>

#include "driver/check_pages.h"
#include "module/format.h"

namespace vorska {
namespace {

// Reads a byte difference, taken modulo 256, as a signed step: 0x02 is "+2", 0xFF is "-1". 0x80
// could be either sign and is shown as "+128", the natural reading for 0x09 to 0x89.
std::string signed_step(std::uint8_t step)
{
    const int value = step <= 0x80 ? step : step - 0x100;
    return (value >= 0 ? "+" : "") + std::to_string(value);
}

// Adds a plain "s" for counts other than 1, zero included, so it suits only words with a regular
// plural.
std::string plural(std::size_t count, const char* word)
{
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::string offset_and_label(std::span<const Label> labels, std::size_t offset)
{
    std::string text = "offset " + address_hex(offset);
    const std::string label = label_before(labels, offset);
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
    // Such a byte was never marked for relocation; it is listed because a checked page had another
    // value there.
    if (low == high) {
        return "stays " + byte_hex(low) + " between " + origins + " but changes at other origins";
    }
    // The cast wraps the difference to a byte, so 0xFF to 0x00 still counts as a step of +1.
    const std::uint8_t step = static_cast<std::uint8_t>(high - low);
    const std::string values = " (" + byte_hex(low) + " to " + byte_hex(high) + ")";
    // A step of +1 is what a real address high byte shows, so the byte is here only because some
    // checked page disagreed, as a page parity byte does at page 2.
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
        // Label offsets are known for origins 0x0000 and 0x0100 only, so a label can explain a
        // length difference at 0x0100 but not one at, say, 0x8000.
        if (length.origin != high_build_page * page_size) {
            continue;
        }
        // The labels are ordered by offset, so the first match is the earliest one that moved,
        // closest to the cause of the change.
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

void append_byte_lines(std::string& report, std::span<const std::uint8_t> low,
                       std::span<const std::uint8_t> high, const CheckFindings& findings,
                       std::span<const Label> labels)
{
    // Both lists are needed: a byte with a wrong step may match at the checked pages, and a byte
    // with a step of +1 may still mismatch at one.
    std::vector<std::size_t> offsets = findings.not_plus_one;
    for (const ByteMismatch& mismatch : findings.mismatches) {
        offsets.push_back(mismatch.offset);
    }
    // An offset wrong at five pages occurs five times. unique removes only neighbouring repeats,
    // so the sort has to come first; it also puts the report in program order.
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());

    for (const std::size_t offset : offsets) {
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
        // Both build images are indexed here, so an offset in the findings must lie within each of
        // them.
        report += offset_and_label(labels, offset) + ": " +
                  describe_build_byte(low[offset], high[offset]);
        // Happens when the byte is listed for its step alone. A doubled byte checked at page 0
        // only is right there, since 2 * 0 = 0, yet it does not relocate.
        if (wrong.empty()) {
            report += "; right by chance at the checked pages\n";
            continue;
        }
        // Assumes one mismatch per page and offset, so the number of mismatches here is the number
        // of wrong pages.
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
    // Reached only after a failed check. With no finding on lengths or bytes, the program does
    // relocate and the failure is put down to the module's size.
    const bool relocates =
        findings.lengths.empty() && findings.not_plus_one.empty() && findings.mismatches.empty();
    if (relocates) {
        report += std::string(source_path) +
                  " relocates at every checked page, but vorska refuses its module as too large\n";
        return;
    }
    // A check can fail in several ways at once; the reasons are gathered first and joined with ";
    // " on one line.
    std::vector<std::string> reasons;
    if (!findings.lengths.empty()) {
        reasons.push_back("its length depends on the origin");
    }
    if (!findings.not_plus_one.empty()) {
        reasons.push_back(plural(findings.not_plus_one.size(), "byte") +
                          (findings.not_plus_one.size() == 1 ? " changes" : " change") +
                          " by other than +1 between the build origins");
    }
    // Mismatches are one per byte and page, so distinct offsets and distinct pages are counted
    // apart: one parity byte wrong at five pages reads "1 byte wrong at 5 of 5 pages", not 5
    // bytes.
    if (!findings.mismatches.empty()) {
        std::vector<std::size_t> offsets;
        std::vector<unsigned> pages;
        for (const ByteMismatch& mismatch : findings.mismatches) {
            offsets.push_back(mismatch.offset);
            pages.push_back(mismatch.page);
        }
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
        std::sort(pages.begin(), pages.end());
        pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
        reasons.push_back("relocation gets " + plural(offsets.size(), "byte") + " wrong at " +
                          std::to_string(pages.size()) + " of " +
                          plural(findings.pages.size(), "page"));
    }
    // Added only beside another reason; a module that is merely too large was dealt with above.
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

// `low` and `high` are the images built at origins 0x0000 and 0x0100. The labels may be empty, in
// which case offsets are given without names.
std::string format_check_report(std::string_view source_path, std::span<const std::uint8_t> low,
                                std::span<const std::uint8_t> high, const CheckFindings& findings,
                                std::span<const Label> labels)
{
    std::string report = "checking " + std::string(source_path) + ": " +
                         plural(low.size(), "byte") + " at origin " + address_hex(0);
    // Bytes at the same offset correspond only when the two images are equally long, so the count
    // of relocated bytes is left out otherwise.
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
    // A changed length comes before the single bytes because it can shift all that follows it; the
    // verdict comes last.
    append_length_lines(report, low, findings, labels);
    append_byte_lines(report, low, high, findings, labels);
    append_summary(report, source_path, findings);
    return report;
}

}  // namespace vorska
