/*
 * Drives the relocation check with small hand-made images and symbol tables, so each expected
 * finding can be worked out on paper. The image tests build a module from a low and a high image
 * first, then compare it with what an assembler would give at other pages. The origin test runs a
 * table of cases, each with fresh findings, and checks both verdicts, since an unproved origin and
 * a failed check are different results.
 */
#include "driver/check/core.h"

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
    // Only offset 18 lies past the header, so it alone is counted in `marked`, although three
    // bytes differ between the images.
    Bytes high = low;
    high[2] = 0x01;
    high[5] = 0x02;
    high[18] = 0x01;
    Bytes module;
    CheckFindings findings;
    ASSERT_TRUE(build_module_and_check(low, high, module, findings));
    EXPECT_EQ(findings.marked, 1U);
    EXPECT_TRUE(findings.not_plus_one.empty());
    // These pages reach both ends of the range. At page 0x80 the doubled byte is 0x100 and the
    // cast cuts it to 0x00, which relocation by adding the page could not give; being under the
    // header, it must raise no mismatch.
    for (const unsigned page : {0x02U, 0x80U, 0xFFU}) {
        Bytes assembled = low;
        assembled[2] = static_cast<std::uint8_t>(page);
        assembled[5] = static_cast<std::uint8_t>(2 * page);
        assembled[18] = static_cast<std::uint8_t>(page);
        ASSERT_TRUE(check_page(low, module, page, assembled, findings));
    }
    EXPECT_TRUE(findings.mismatches.empty());
    EXPECT_TRUE(check_succeeded(findings));

    // The findings are reused, so the count of one below also relies on the earlier pages having
    // added no mismatch.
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
    // A marked byte has the page added whatever its step was, so offset 16 counts in `marked` and
    // also lands in `not_plus_one`. Offset 18 is equal in both images and goes unnoticed until
    // another page is assembled.
    Bytes high = low;
    high[16] = 0x02;
    high[17] = 0x01;
    Bytes module;
    CheckFindings findings;
    ASSERT_TRUE(build_module_and_check(low, high, module, findings));
    EXPECT_EQ(findings.marked, 2U);
    EXPECT_EQ(findings.not_plus_one, std::vector<std::size_t>{16});

    // Relocation to page 2 gives 0 + 2 at offsets 16 and 17 and leaves 0 at offset 18, while the
    // assembler gives 4, 0 and 1. All three kinds therefore show up as mismatches, even the parity
    // byte that passed the +1 test.
    Bytes at_page_2 = low;
    at_page_2[16] = 0x04;
    at_page_2[17] = 0x00;
    at_page_2[18] = 0x01;
    ASSERT_TRUE(check_page(low, module, 2, at_page_2, findings));
    ASSERT_EQ(findings.mismatches.size(), 3U);
    const std::size_t offsets[] = {16, 17, 18};
    const std::uint8_t relocated[] = {0x02, 0x02, 0x00};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(findings.mismatches[i].offset, offsets[i]);
        EXPECT_EQ(findings.mismatches[i].page, 2U);
        EXPECT_EQ(findings.mismatches[i].relocated, relocated[i]);
        EXPECT_EQ(findings.mismatches[i].assembled, at_page_2[offsets[i]]);
    }

    // The extra byte makes `low` a prefix of this image, so the first difference is the old
    // length, 19. check_page stops at the length and adds no byte mismatches for page 3.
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
    // The expected sizes come to 288 bytes for each 256 bytes of program begun: 56 * 288 = 16128,
    // 57 * 288 = 16416, and a single byte already takes 288. One byte past 14336 is thus enough to
    // cross the limit.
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
        // Passing the same image twice rules out length and byte differences, so the size alone
        // decides check_succeeded.
        ASSERT_TRUE(build_module_and_check(low, low, module, findings)) << c.length;
        EXPECT_EQ(findings.module_size, c.module_size) << c.length;
        EXPECT_EQ(module.size(), c.module_size) << c.length;
        EXPECT_EQ(module_too_large(findings), c.too_large) << c.length;
        EXPECT_EQ(check_succeeded(findings), !c.too_large) << c.length;
    }
}

}  // namespace
}  // namespace vorska

namespace vorska {
namespace {

// ---------------------------------------------------------------------------
// Whether the origin moved

SymbolTable table(std::vector<std::pair<std::string, std::uint32_t>> symbols)
{
    // The true flag marks the table as present, so an empty list here still differs from `none`
    // below: the first means no label, the second no symbol table.
    return SymbolTable{true, std::move(symbols)};
}

// A symbol proves the move when its value rises by page * 256 in 16 bits: 0x100 at page 0xFF
// becomes 0x10000, which wraps to 0. One such symbol is enough, even if it is listed as a
// constant. A rise of 0x100 at page 2, where 0x200 is due, proves nothing.
TEST(CheckOrigin, SomeSymbolMustSitExactlyThePageHigher)
{
    const SymbolTable none{false, {}};
    // The symbols are out of order on purpose: "msg" comes before the lower "entry", so taking the
    // first label would fail. "CPM" is lower still but listed as a constant. Used for both tables,
    // this gives a program whose labels ignore the origin.
    const SymbolTable conditional =
        table({{"CPM", 0}, {"msg", 0x8014}, {"entry", 0x8000}, {"start", 0x8010}});
    const struct {
        const char* name;
        SymbolTable at_zero;
        SymbolTable at_page;
        unsigned page;
        std::vector<std::string> constants;
        std::optional<OriginStays> stays;
        bool no_label;
        bool no_table;
        // Set only in the case for page 1, the high build origin; the same tables at page 2 must
        // leave it empty.
        std::optional<std::uint32_t> labels_origin;
    } cases[] = {
        {"labels move, constants stay",
         table({{"CPM", 0}, {"entry", 0}, {"msg", 0x14}}),
         table({{"CPM", 0}, {"entry", 0x200}, {"msg", 0x214}}),
         2,
         {"CPM"},
         {},
         false,
         false,
         {}},
        {"one label that moves is enough",
         table({{"fixed", 0x4000}, {"entry", 0}}),
         table({{"fixed", 0x4000}, {"entry", 0x7F00}}),
         0x7F,
         {},
         {},
         false,
         false,
         {}},
        {"an address at the very top wraps",
         table({{"end", 0x100}}),
         table({{"end", 0}}),
         0xFF,
         {},
         {},
         false,
         false,
         {}},
        {"a constant set from $ moves too",
         table({{"here", 5}}),
         table({{"here", 0x305}}),
         3,
         {"here"},
         {},
         false,
         false,
         {}},
        {"page 0 is the origin itself", conditional, conditional, 0, {"CPM"}, {}, false, false, {}},
        {"nothing moves: the lowest label that stayed is named, not the constant",
         conditional,
         conditional,
         2,
         {"CPM"},
         OriginStays{2, "entry", 0x8000, 0x8000},
         false,
         false,
         {}},
        {"nothing moves between the build origins: the labels give the origin",
         conditional,
         conditional,
         1,
         {"CPM"},
         OriginStays{1, "entry", 0x8000, 0x8000},
         false,
         false,
         0x8000},
        {"labels that move by another step did not move with the origin",
         table({{"b", 0x20}, {"a", 0x10}}),
         table({{"b", 0x120}, {"a", 0x110}}),
         2,
         {},
         OriginStays{2, "a", 0x10, 0x110},
         false,
         false,
         {}},
        {"a label that stayed is named before one that moved otherwise",
         table({{"a", 0x10}, {"b", 0x20}}),
         table({{"a", 0x110}, {"b", 0x20}}),
         2,
         {},
         OriginStays{2, "b", 0x20, 0x20},
         false,
         false,
         {}},
        {"constants only: no label",
         table({{"CPM", 0}, {"size", 5}}),
         table({{"CPM", 0}, {"size", 5}}),
         2,
         {"CPM", "size"},
         {},
         true,
         false,
         {}},
        {"empty symbol table: no label", table({}), table({}), 2, {}, {}, true, false, {}},
        {"no symbol table at the page", conditional, none, 2, {}, {}, false, true, {}},
        {"no symbol table at origin 0x0000", none, conditional, 2, {}, {}, false, true, {}},
    };
    for (const auto& c : cases) {
        CheckFindings findings;
        check_origin_moved(c.at_zero, c.at_page, c.page, c.constants, findings);
        if (c.stays) {
            // ASSERT ends the test here on a wrong count, since indexing an empty vector below
            // would be undefined.
            ASSERT_EQ(findings.origin_stays.size(), 1U) << c.name;
            EXPECT_EQ(findings.origin_stays[0].page, c.stays->page) << c.name;
            EXPECT_EQ(findings.origin_stays[0].label, c.stays->label) << c.name;
            EXPECT_EQ(findings.origin_stays[0].at_zero, c.stays->at_zero) << c.name;
            EXPECT_EQ(findings.origin_stays[0].at_page, c.stays->at_page) << c.name;
        } else {
            EXPECT_TRUE(findings.origin_stays.empty()) << c.name;
        }
        EXPECT_EQ(findings.no_label, c.no_label) << c.name;
        EXPECT_EQ(findings.no_symbol_table,
                  c.no_table ? std::vector<unsigned>{c.page} : std::vector<unsigned>{})
            << c.name;
        EXPECT_EQ(findings.labels_origin, c.labels_origin) << c.name;
        // Only a proof passes, and an origin that stays is a mismatch.
        EXPECT_EQ(origin_proved(findings), !c.no_label && !c.no_table) << c.name;
        // Cases without a label or a symbol table still succeed here while origin_proved is false,
        // so a caller has to ask both.
        EXPECT_EQ(check_succeeded(findings), !c.stays) << c.name;
    }
}

}  // namespace
}  // namespace vorska
