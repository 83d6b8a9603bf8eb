/*
 * Checks the page arithmetic, the default choice of pages and their text with tables of cases,
 * each naming its input when it fails or showing the text that differs.
 */
#include "driver/check/pages.h"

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
// Pages

TEST(CheckPages, HighestPageKeepsTheProgramBelow0x10000)
{
    // The lengths sit on both sides of a page boundary: 256 bytes still fit at page 0xFF, one more
    // byte lowers the limit to 0xFE. 0x10000 bytes fit at page 0 only, and 0x10001 fit nowhere.
    const struct {
        std::size_t length;
        std::optional<unsigned> highest;
    } cases[] = {
        {0, 0xFFU},      {1, 0xFFU},      {256, 0xFFU},  {257, 0xFEU},  {2014, 0xF8U},
        {0x8000, 0x80U}, {0x8001, 0x7FU}, {0x10000, 0U}, {0x10001, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(highest_page(c.length), c.highest) << c.length;
    }
}

TEST(CheckPages, DefaultSetHasEvenOddBothHalvesAndTheHighestPage)
{
    // At 0x80, 0x7F, 0x03 and 0x02 the highest page is itself a default page and must not appear
    // twice; at 0x01 and 0x00 no default page fits.
    const struct {
        unsigned highest;
        std::vector<unsigned> pages;
    } cases[] = {
        {0xFF, {0x02, 0x03, 0x7F, 0x80, 0xFF}},
        {0xF8, {0x02, 0x03, 0x7F, 0x80, 0xF8}},
        {0x80, {0x02, 0x03, 0x7F, 0x80}},
        {0x7F, {0x02, 0x03, 0x7F}},
        {0x10, {0x02, 0x03, 0x10}},
        {0x03, {0x02, 0x03}},
        {0x02, {0x02}},
        {0x01, {0x00, 0x01}},
        {0x00, {0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_pages(c.highest), c.pages) << c.highest;
    }
}

TEST(CheckPages, FormatsRunsOfPagesAsRanges)
{
    // Two adjacent pages already form a range, while a step of two keeps pages apart.
    const struct {
        std::vector<unsigned> pages;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{5}, "0x05"},
        {{0x02, 0x03, 0x7F, 0x80, 0xFF}, "0x02-0x03, 0x7F-0x80, 0xFF"},
        {{0, 1, 2, 3, 4}, "0x00-0x04"},
        {{2, 4, 6}, "0x02, 0x04, 0x06"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_pages(c.pages), c.text);
    }
}

}  // namespace
}  // namespace vorska
