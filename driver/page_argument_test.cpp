/*
 * Runs parse_page over one table of texts, in which -1 marks a text that must be refused.
 */
#include "driver/page_argument.h"

#include <gtest/gtest.h>

#include <utility>

namespace vorska {
namespace {

TEST(PageArgument, DecimalOrHexadecimalAfterFourPrefixes)
{
    // A leading zero doesn't mean octal: 010 is 10. The long row of nines is refused at its third
    // digit, when the value reaches 999.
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
            // Ends the test on an empty result, which must not be dereferenced below.
            ASSERT_TRUE(page) << '"' << text << '"';
            EXPECT_EQ(*page, value) << '"' << text << '"';
        }
    }
}

}  // namespace
}  // namespace vorska
