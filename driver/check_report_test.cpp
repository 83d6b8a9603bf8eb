/*
 * Pins the exact wording of the check report for two kinds of byte that do not relocate: one that
 * is equal at both build origins but changes further up, and one that changes between them by
 * something other than one. Each test makes a module from hand-written low and high images,
 * compares it with a made-up assembler image at chosen pages and formats the findings gathered on
 * the way. No assembler runs.
 */
#include "driver/check_report.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorska {
namespace {

// ---------------------------------------------------------------------------
// The report of findings

TEST(CheckReport, NamesAByteThatStaysBetweenTheBuildOrigins)
{
    // ld a,table/512: 0 at origins 0x0000 and 0x0100, 1 at 0x0200.
    const Bytes low = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3E, 0x00};
    Bytes module;
    CheckFindings findings;
    ASSERT_TRUE(build_module_and_check(low, low, module, findings));
    // Whole-number division gives 0x0200/512 = 1 and 0x0300/512 = 1, so this one image stands for
    // the assembler's output at both pages.
    Bytes at_page_2 = low;
    at_page_2[17] = 0x01;
    // A mismatch still returns true; it is recorded in `findings`, which adds up over both calls.
    ASSERT_TRUE(check_page(low, module, 2, at_page_2, findings));
    ASSERT_TRUE(check_page(low, module, 3, at_page_2, findings));
    EXPECT_EQ(format_check_report("q.a", low, low, findings, {}),
              "checking q.a: 18 bytes at origin 0x0000, 0 of them relocated; pages 0x02-0x03\n"
              "offset 0x0011: stays 0x00 between origins 0x0000 and 0x0100 but changes at other "
              "origins; wrong at 2 of 2 pages: 0x02-0x03\n"
              "  at page 0x02 (origin 0x0200) relocation gives 0x00, the assembler 0x01\n"
              "  at page 0x03 (origin 0x0300) relocation gives 0x00, the assembler 0x01\n"
              "q.a does not relocate: relocation gets 1 byte wrong at 2 of 2 pages\n");
}

TEST(CheckReport, NamesOffsetLabelValuesAndPages)
{
    const Bytes low(18, 0x00);
    Bytes high = low;
    high[17] = 0x02;
    Bytes module;
    CheckFindings findings;
    ASSERT_TRUE(build_module_and_check(low, high, module, findings));
    Bytes at_page_3 = low;
    // The byte grows by 2 a page, so page 3 holds 3 * 2 = 6, while relocation adds the page once:
    // 0x00 + 3 = 0x03.
    at_page_3[17] = 0x06;
    ASSERT_TRUE(check_page(low, module, 3, at_page_3, findings));
    // Offset 17 lies one past 16, hence table+1 in the report.
    const std::vector<Label> labels = {{"table", 16, 16}};
    EXPECT_EQ(format_check_report("t.a", low, high, findings, labels),
              "checking t.a: 18 bytes at origin 0x0000, 1 of them relocated; pages 0x03\n"
              "offset 0x0011 (table+1): changes by +2, not +1, between origins 0x0000 and 0x0100 "
              "(0x00 to 0x02); wrong at 1 of 1 page: 0x03\n"
              "  at page 0x03 (origin 0x0300) relocation gives 0x03, the assembler 0x06\n"
              "t.a does not relocate: 1 byte changes by other than +1 between the build origins; "
              "relocation gets 1 byte wrong at 1 of 1 page\n");
}

}  // namespace
}  // namespace vorska
