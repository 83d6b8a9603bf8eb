/*
 * Tests the comparison of images on small byte arrays, without an assembler. A low and a high
 * image, standing for origins 0x0000 and 0x0100, are built into a module, and then images for
 * further pages are checked against what relocation gives. One CheckFindings object is filled
 * along the way, so later expectations in a test depend on what earlier calls left in it.
 */
#include "driver/check_core.h"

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
// Comparing images in memory

TEST(CheckImages, AddressHighBytesRelocateAndTheHeaderBytesAreNotCompared)
{
    // jp 0x0010 at offset 0, under the module header, then ld hl,0x0010 and
    // ld a,3 at offset 16; a doubled byte at offset 5, also under the header.
    const Bytes low = {0xC3, 0x10, 0x00, 0, 0, 0,    0,    0,    0,    0,    0,
                       0,    0,    0,    0, 0, 0x21, 0x10, 0x00, 0x3E, 0x03, 0xC9};
    // The same program at origin 0x0100: the two address high bytes go up by 1, and the doubled
    // byte by 2.
    Bytes high = low;
    high[2] = 0x01;
    high[5] = 0x02;
    high[18] = 0x01;
    Bytes module;
    CheckFindings findings;
    ASSERT_TRUE(build_module_and_check(low, high, module, findings));
    // Only offset 18 counts. Offsets 2 and 5 change as well, but lie in the first 16 bytes, which
    // the module header covers.
    EXPECT_EQ(findings.marked, 1U);
    EXPECT_TRUE(findings.not_plus_one.empty());
    for (const unsigned page : {0x02U, 0x80U, 0xFFU}) {
        Bytes assembled = low;
        assembled[2] = static_cast<std::uint8_t>(page);
        // The cast keeps the low eight bits: page 0x80 gives 0x00 and page 0xFF gives 0xFE.
        assembled[5] = static_cast<std::uint8_t>(2 * page);
        assembled[18] = static_cast<std::uint8_t>(page);
        ASSERT_TRUE(check_page(low, module, page, assembled, findings));
    }
    EXPECT_TRUE(findings.mismatches.empty());
    EXPECT_TRUE(check_succeeded(findings));

    // The findings are still empty of mismatches here, so the single one expected below must come
    // from this call. Relocation gives 0x00 + 2 = 0x02 at offset 18.
    Bytes wrong = low;
    wrong[18] = 0x03;  // ld hl,0x0310 where relocation to page 2 gives 0x0210
    ASSERT_TRUE(check_page(low, module, 2, wrong, findings));
    ASSERT_EQ(findings.mismatches.size(), 1U);
    EXPECT_EQ(findings.mismatches[0].offset, 18U);
    EXPECT_EQ(findings.mismatches[0].relocated, 0x02);
    EXPECT_EQ(findings.mismatches[0].assembled, 0x03);
}

TEST(CheckImages, NotesEachKindOfMismatch)
{
    // Offset 16: doubled high byte (+2); offset 17: page parity (+1); offset
    // 18: stays at both build origins.
    const Bytes low(19, 0x00);
    Bytes high = low;
    high[16] = 0x02;
    high[17] = 0x01;
    Bytes module;
    CheckFindings findings;
    ASSERT_TRUE(build_module_and_check(low, high, module, findings));
    // Both changed bytes are marked for relocation, whatever their step; the one that moved by 2
    // is also listed in not_plus_one.
    EXPECT_EQ(findings.marked, 2U);
    EXPECT_EQ(findings.not_plus_one, std::vector<std::size_t>{16});

    // What an assembler would give at page 2: 2 * 2 = 4, parity 0, and a byte that changes only at
    // this origin.
    Bytes at_page_2 = low;
    at_page_2[16] = 0x04;
    at_page_2[17] = 0x00;
    at_page_2[18] = 0x01;
    ASSERT_TRUE(check_page(low, module, 2, at_page_2, findings));
    ASSERT_EQ(findings.mismatches.size(), 3U);
    const std::size_t offsets[] = {16, 17, 18};
    // Marked bytes get 0x00 + 2; offset 18 is unmarked and keeps 0x00.
    const std::uint8_t relocated[] = {0x02, 0x02, 0x00};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(findings.mismatches[i].offset, offsets[i]);
        EXPECT_EQ(findings.mismatches[i].page, 2U);
        EXPECT_EQ(findings.mismatches[i].relocated, relocated[i]);
        EXPECT_EQ(findings.mismatches[i].assembled, at_page_2[offsets[i]]);
    }

    // The extra byte makes 20 against 19, and the first difference is where the shorter image
    // ends. Offset 16 does not count, though relocation would change it: the comparison is with
    // the low image as built.
    Bytes longer = low;
    longer.push_back(0xC9);
    ASSERT_TRUE(check_page(low, module, 3, longer, findings));
    ASSERT_EQ(findings.lengths.size(), 1U);
    EXPECT_EQ(findings.lengths[0].origin, 0x300U);
    EXPECT_EQ(findings.lengths[0].length, 20U);
    EXPECT_EQ(findings.lengths[0].first_difference, 19U);
    EXPECT_FALSE(check_succeeded(findings));
}

TEST(CheckImages, AModuleOverTheSizeLimitIsAFailure)
{
    // The sizes fit 288 module bytes for each 256 program bytes begun: 14336 is 56 * 256 and gives
    // 56 * 288 = 16128, and one byte more gives 57 * 288 = 16416.
    const struct {
        std::size_t length;
        std::size_t module_size;
        bool too_large;
    } cases[] = {
        {14336, 16128, false},
        {14337, 16416, true},
        {1, 288, false},
    };
    for (const auto& c : cases) {
        const Bytes low(c.length, 0x00);
        Bytes module;
        CheckFindings findings;
        // The same image twice leaves nothing to relocate, so size alone decides the result.
        // Building still succeeds when the module is too large.
        ASSERT_TRUE(build_module_and_check(low, low, module, findings)) << c.length;
        EXPECT_EQ(findings.module_size, c.module_size) << c.length;
        EXPECT_EQ(module.size(), c.module_size) << c.length;
        EXPECT_EQ(module_too_large(findings), c.too_large) << c.length;
        EXPECT_EQ(check_succeeded(findings), !c.too_large) << c.length;
    }
}

}  // namespace
}  // namespace vorska
