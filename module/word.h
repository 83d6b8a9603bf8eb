// Eight bytes at a time: the word load and the zero-byte test that the image
// writer and the packer use on their bulk paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorska {

constexpr std::size_t word_size = sizeof(std::uint64_t);
constexpr std::uint64_t low_seven_bits = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t high_bits = ~low_seven_bits;  // bit 7 of every byte

// The eight bytes at `bytes` as one word in the machine's byte order.
inline std::uint64_t load_word(const std::uint8_t* bytes)
{
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, word_size);
    return word;
}

// Bit 7 of each byte of the result is set when that byte of `word` is not
// zero; every other bit is clear.  No carry crosses a byte.
constexpr std::uint64_t nonzero_byte_marks(std::uint64_t word)
{
    return (((word & low_seven_bits) + low_seven_bits) | word) & high_bits;
}

// True when none of the eight bytes of `word` is zero.
constexpr bool has_no_zero_byte(std::uint64_t word)
{
    return nonzero_byte_marks(word) == high_bits;
}

}  // namespace vorska
