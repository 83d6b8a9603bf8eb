/*
 * Compares program images byte by byte and symbol tables by value, and gathers what disagrees in
 * one CheckFindings that the caller passes from call to call. build_module_and_check has to run
 * before check_page, which relocates the module it filled; check_origin_moved needs neither. A
 * mismatch still leaves the two image checks returning true, because false means that the
 * comparison could not be carried out. The last three functions only read the findings.
 */
#include "driver/check/core.h"

#include <algorithm>

#include "driver/check/pages.h"
#include "driver/common/work_files.h"
#include "module/format.h"
#include "module/module_reader.h"
#include "module/relocation_image.h"

namespace vorska {
namespace {

// When one image is a prefix of the other, the result is the shorter length: 19 bytes against the
// same 19 plus one more give 19.
std::size_t first_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t j = 0;
    while (j < common && a[j] == b[j]) {
        ++j;
    }
    return j;
}

bool is_not_plus_one(std::uint8_t low, std::uint8_t high)
{
    // The cast takes the difference modulo 256, so a change from 0xFF to 0x00 still counts as +1.
    return static_cast<std::uint8_t>(high - low) != address_high_byte_step;
}

}  // namespace

void check_origin_moved(const SymbolTable& at_zero, const SymbolTable& at_page, unsigned page,
                        std::span<const std::string> constants, CheckFindings& findings)
{
    const OriginMove move = origin_move(at_zero, at_page, page, constants);
    if (!move.tables) {
        findings.no_symbol_table.push_back(page);
        return;
    }
    if (move.moved) {
        return;
    }
    // This return also guards the dereference of `move.stays` below, which is undefined on an
    // empty optional.
    if (!move.stays) {
        findings.no_label = true;
        return;
    }
    if (page == high_build_page) {
        findings.labels_origin = move.lowest;
    }
    findings.origin_stays.push_back(*move.stays);
}

bool build_module_and_check(std::span<const std::uint8_t> low, std::span<const std::uint8_t> high,
                            Bytes& module, CheckFindings& findings)
{
    if (!make_module_image(low, high, module)) {
        return false;
    }
    findings.module_size = module.size();
    findings.header_cover = header_cover(low, high);
    // The loop below indexes `high` by the size of `low`, so unequal images must leave here;
    // `marked` and `not_plus_one` then stay untouched.
    if (low.size() != high.size()) {
        findings.lengths.push_back(
            LengthMismatch{static_cast<std::uint32_t>(high_build_page * page_size), high.size(),
                           first_difference(low, high)});
        return true;
    }
    for (std::size_t j = header_size; j < low.size(); ++j) {
        if (low[j] != high[j]) {
            ++findings.marked;
            if (is_not_plus_one(low[j], high[j])) {
                findings.not_plus_one.push_back(j);
            }
        }
    }
    return true;
}

bool check_page(std::span<const std::uint8_t> low, std::span<const std::uint8_t> module,
                unsigned page, std::span<const std::uint8_t> assembled, CheckFindings& findings)
{
    // Noted before the length test, so a page whose length differs is listed too.
    findings.pages.push_back(page);
    if (assembled.size() != low.size()) {
        findings.lengths.push_back(LengthMismatch{static_cast<std::uint32_t>(page * page_size),
                                                  assembled.size(),
                                                  first_difference(low, assembled)});
        return true;
    }
    Bytes code;
    // The size test keeps code[j] within bounds below; a longer result is accepted and its tail
    // ignored.
    if (!relocate_module(module, static_cast<std::uint8_t>(page), code) ||
        code.size() < low.size()) {
        return false;
    }
    for (std::size_t j = header_size; j < low.size(); ++j) {
        if (code[j] != assembled[j]) {
            findings.mismatches.push_back(ByteMismatch{j, page, code[j], assembled[j]});
        }
    }
    return true;
}

bool module_too_large(const CheckFindings& findings)
{
    return findings.module_size > static_cast<std::size_t>(max_module_size);
}

bool origin_proved(const CheckFindings& findings)
{
    return findings.no_symbol_table.empty() && !findings.no_label;
}

// A missing symbol table or a program without labels does not fail here; origin_proved answers for
// those.
bool check_succeeded(const CheckFindings& findings)
{
    return findings.lengths.empty() && findings.not_plus_one.empty() &&
           findings.mismatches.empty() && !module_too_large(findings) &&
           findings.origin_stays.empty();
}

}  // namespace vorska
