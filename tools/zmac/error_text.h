// What an error number means, in the words the C library's strerror gives
// on Linux, for a program that has no C library.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorska::zmac {

// The text of `error` ("No space left on device"), or "Unknown error N" for
// a number without one; that text stays until the next call.
std::string_view error_text(int error);

// The most digits put_decimal writes: those of the largest unsigned long.
constexpr std::size_t most_decimal_digits = 20;

// Writes the decimal digits of `value` at `out` (room for
// most_decimal_digits) without a NUL; gives their count.
std::size_t put_decimal(unsigned long value, char* out);

}  // namespace vorska::zmac
