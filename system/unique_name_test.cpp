/*
 * Draws 1000 names of 8 characters and expects ASCII letters and digits alone and no repeat; equal
 * names collapse in the set, so a repeat leaves its size below 1000.
 */
#include "system/unique_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorska {
namespace {

TEST(RandomNamePart, LettersAndDigitsOfTheLengthAskedAndNeverTheSameTwice)
{
    constexpr int calls = 1000;
    std::set<std::string> seen;
    for (int call = 0; call < calls; ++call) {
        const std::string name = random_name_part(8);
        ASSERT_EQ(name.size(), 8U);
        for (const char c : name) {
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
                << name;
        }
        seen.insert(name);
    }
    // There are 62^8, about 2.2e14, such names, so a repeat by mere chance is not to be expected.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(calls));
    EXPECT_EQ(random_name_part(0), "");
}

}  // namespace
}  // namespace vorska
