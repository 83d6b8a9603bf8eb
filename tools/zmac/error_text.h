// What an error number means, in the words the C library's strerror gives
// on Linux, for a program that has no C library.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorska::zmac {

// Room for "Unknown error " and any int.
constexpr std::size_t unknown_error_size = 32;

// The text of `error` ("No space left on device"); for a number without a
// text, "Unknown error N", written into `spare`.
std::string_view error_text(int error, char (&spare)[unknown_error_size]);

}  // namespace vorska::zmac
