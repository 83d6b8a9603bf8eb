/*
 * Checks the parsers from tables of cases: page operands first, then the limit check of
 * parse_number, then the choice of base by prefix. Each loop prints the failing text, so a broken
 * case can be told from its neighbours.
 */
#include "driver/common/page_argument.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>

namespace vorska {
namespace {

TEST(PageArgument, DecimalOrHexadecimalAfterFourPrefixes)
{
    // A value of -1 marks text that must be refused. 010 gives 10, so a leading zero doesn't mean
    // octal, and blanks or signs around a number are refused, not skipped.
    const std::pair<const char*, int> cases[] = {
        {"0", 0},      {"255", 255},  {"010", 10}, {"0x80", 0x80}, {"0XfF", 0xFF},
        {"#1a", 0x1A}, {"$C0", 0xC0}, {"$00", 0},  {"256", -1},    {"0x100", -1},
        {"", -1},      {"-1", -1},    {"+1", -1},  {"0x", -1},     {"#", -1},
        {"12a", -1},   {" 1", -1},    {"1 ", -1},  {"0x0x1", -1},  {"99999999999", -1},
        {"0x1g", -1},  {"#7f", 0x7F},
    };
    for (const auto& [text, value] : cases) {
        const std::optional<std::uint8_t> page = parse_page(text);
        if (value < 0) {
            EXPECT_FALSE(page) << '"' << text << '"';
        } else {
            // ASSERT leaves the test here, so that the next line never reads an empty optional.
            ASSERT_TRUE(page) << '"' << text << '"';
            EXPECT_EQ(*page, value) << '"' << text << '"';
        }
    }
}

TEST(NumberArgument, StopsAtTheLimitWithoutWrappingAround)
{
    // The literals below take unsigned to be 32 bits wide, where max is 4294967295.
    constexpr unsigned max = std::numeric_limits<unsigned>::max();
    const struct {
        const char* digits;
        unsigned base;
        unsigned limit;
        // Empty when the digits must be refused; comparing the optionals checks refusal and value
        // at once. The long run of zeros before 7 shows that the value counts against the limit,
        // not the number of digits.
        std::optional<unsigned> value;
    } cases[] = {
        {"4294967295", decimal_base, max, max},
        {"4294967296", decimal_base, max, std::nullopt},   // 2^32: would wrap to 0
        {"4294967300", decimal_base, max, std::nullopt},   // would wrap to 4
        {"99999999999", decimal_base, max, std::nullopt},  // wraps to below the limit
        {"FFFFFFFF", hex_base, max, max},
        {"100000000", hex_base, max, std::nullopt},  // would wrap to 0
        {"1000000001", hex_base, max, std::nullopt},
        {"4294967294", decimal_base, max - 1, max - 1},
        {"4294967295", decimal_base, max - 1, std::nullopt},
        {"0", decimal_base, 0, 0U},
        {"1", decimal_base, 0, std::nullopt},
        {"00000000000000000000007", decimal_base, 7, 7U},
        {"9", decimal_base, 8, std::nullopt},
        {"FF", hex_base, 0xFF, 0xFFU},
        {"100", hex_base, 0xFF, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_number(c.digits, c.base, c.limit), c.value)
            << c.digits << " base " << c.base << " limit " << c.limit;
    }
}

TEST(NumberArgument, HexadecimalAfterAPrefixElseDecimal)
{
    const struct {
        const char* text;
        std::optional<unsigned> value;
    } cases[] = {
        {"0x10", 16U}, {"0X10", 16U},           {"#10", 16U},      {"$10", 16U}, {"10", 10U},
        {"0x", {}},    {"0xFFFFFF", 0xFFFFFFU}, {"0x1000000", {}},
    };
    // The limit passed is the largest 24-bit value, so 0xFFFFFF is the last one taken and
    // 0x1000000 the first refused.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_prefixed_number(c.text, 0xFFFFFF), c.value) << c.text;
    }
}

}  // namespace
}  // namespace vorska
