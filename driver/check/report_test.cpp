/*
 * Builds images that are zero but for a few bytes, runs them through the core and compares the
 * whole report text. For each case build_module_and_check fills the module and the findings from
 * the images at origins 0x0000 and 0x0100, check_page adds every checked page to the same
 * findings, and format_check_report turns them into lines. The order matters, because check_page
 * works on the module the first call builds. No assembler runs: the image a page is compared with
 * comes from the table.
 */
#include "driver/check/report.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorska {
namespace {

// A byte set in an image: offset and value.
struct Poke {
    std::size_t offset;
    std::uint8_t value;
};

// The low image is all zeros, so a poke in `high` is itself the change between the build origins.
// A byte that changes is relocated by adding the page: with offset 17 poked to 0x02 in `high`,
// page 3 gets 0x00 + 3 = 0x03, while the assembler's doubled high byte is 0x06.
struct ReportCase {
    const char* name;
    std::size_t length;           // of every image, zeros but for the pokes
    std::vector<Poke> high;       // the image at origin 0x0100
    std::vector<unsigned> pages;  // checked, each with the image `assembled`
    std::vector<Poke> assembled;  // the image at every checked page
    std::vector<Label> labels;
    const char* report;
};

Bytes image(std::size_t length, const std::vector<Poke>& pokes)
{
    Bytes bytes(length, 0x00);
    for (const Poke& poke : pokes) {
        // The index is not checked, so an offset must be below `length`.
        bytes[poke.offset] = poke.value;
    }
    return bytes;
}

TEST(CheckReport, NamesEachFindingWithItsOffsetLabelValuesAndPages)
{
    // The label table starts at offset 16, so offset 17 is reported as table+1. The last case and
    // the two over the limit sit on either side of it: 14336 bytes bring no size line, one byte
    // more does.
    const ReportCase cases[] = {
        {"a byte that stays between the build origins (ld a,table/512)",
         18,
         {},
         {2, 3},
         {{17, 0x01}},
         {},
         "checking q.a: 18 bytes at origin 0x0000, 0 of them relocated; pages 0x02-0x03\n"
         "offset 0x0011: stays 0x00 between origins 0x0000 and 0x0100 but changes at other "
         "origins; wrong at 2 of 2 pages: 0x02-0x03\n"
         "  at page 0x02 (origin 0x0200) relocation gives 0x00, the assembler 0x01\n"
         "  at page 0x03 (origin 0x0300) relocation gives 0x00, the assembler 0x01\n"
         "q.a does not relocate: relocation gets 1 byte wrong at 2 of 2 pages\n"},
        {"a doubled high byte after a label",
         18,
         {{17, 0x02}},
         {3},
         {{17, 0x06}},
         {{"table", 16, 16}},
         "checking q.a: 18 bytes at origin 0x0000, 1 of them relocated; pages 0x03\n"
         "offset 0x0011 (table+1): changes by +2, not +1, between origins 0x0000 and 0x0100 "
         "(0x00 to 0x02); wrong at 1 of 1 page: 0x03\n"
         "  at page 0x03 (origin 0x0300) relocation gives 0x03, the assembler 0x06\n"
         "q.a does not relocate: 1 byte changes by other than +1 between the build origins; "
         "relocation gets 1 byte wrong at 1 of 1 page\n"},
        {"a module over the size limit that relocates",
         14337,
         {{17, 0x01}},
         {2},
         {{17, 0x02}},
         {},
         "checking q.a: 14337 bytes at origin 0x0000, 1 of them relocated; pages 0x02\n"
         "the module file is 16416 bytes, more than the 16384 bytes vorska writes: vorska "
         "stops at the size limit\n"
         "q.a relocates at every checked page, but vorska refuses its module as too large\n"},
        {"a module over the size limit that does not relocate",
         14337,
         {{17, 0x01}},
         {2},
         {{17, 0x03}},
         {},
         "checking q.a: 14337 bytes at origin 0x0000, 1 of them relocated; pages 0x02\n"
         "the module file is 16416 bytes, more than the 16384 bytes vorska writes: vorska "
         "stops at the size limit\n"
         "offset 0x0011: changes by +1 between origins 0x0000 and 0x0100 (0x00 to 0x01), but "
         "is no address high byte; wrong at 1 of 1 page: 0x02\n"
         "  at page 0x02 (origin 0x0200) relocation gives 0x02, the assembler 0x03\n"
         "q.a does not relocate: relocation gets 1 byte wrong at 1 of 1 page; its module is too "
         "large for vorska\n"},
        {"the largest module that fits",
         14336,
         {},
         {2},
         {},
         {},
         "checking q.a: 14336 bytes at origin 0x0000, 0 of them relocated; pages 0x02\n"
         "q.a relocates: every checked page matches the assembler\n"},
    };
    for (const ReportCase& c : cases) {
        const Bytes low(c.length, 0x00);
        const Bytes high = image(c.length, c.high);
        Bytes module;
        CheckFindings findings;
        ASSERT_TRUE(build_module_and_check(low, high, module, findings)) << c.name;
        for (const unsigned page : c.pages) {
            ASSERT_TRUE(check_page(low, module, page, image(c.length, c.assembled), findings))
                << c.name;
        }
        // check_origin_moved is not called for these findings, so the expected texts judge the
        // bytes alone and have no line about a proof that the origin moved.
        EXPECT_EQ(format_check_report("q.a", low, high, findings, c.labels), c.report) << c.name;
    }
}

}  // namespace
}  // namespace vorska
