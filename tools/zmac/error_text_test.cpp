// The front end's error texts are the C library's, word for word: a message
// from zmac reads as one from any other program.
#include "tools/zmac/error_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace vorska::zmac {
namespace {

TEST(ErrorText, IsTheCLibrarysForEveryNumber)
{
    // Every number Linux gives, the gaps between them, those past the last,
    // and the ends of an int.
    for (int error = -2; error <= 200; ++error) {
        EXPECT_EQ(std::string(error_text(error)), std::strerror(error)) << error;
    }
    for (const int error : {INT_MIN, INT_MAX, 1000000}) {
        EXPECT_EQ(std::string(error_text(error)), std::strerror(error)) << error;
    }
}

}  // namespace
}  // namespace vorska::zmac
