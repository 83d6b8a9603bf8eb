#include "module/word.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "module/format.h"

namespace vorska {
namespace {

// Every byte value in every lane, against the byte-by-byte rule: a carry
// out of one byte (0x80, 0xFF) must not mark its neighbour.
TEST(WordTricks, NonzeroByteMarksFollowTheBytes)
{
    for (unsigned value = 0; value < 256; ++value) {
        for (unsigned lane = 0; lane < word_size; ++lane) {
            for (const std::uint64_t background : {0x0ULL, 0x0101010101010101ULL, ~0x0ULL}) {
                const std::uint64_t clear = background & ~(0xFFULL << (8 * lane));
                const std::uint64_t word = clear | (std::uint64_t{value} << (8 * lane));
                std::uint64_t expected = 0;
                for (unsigned k = 0; k < word_size; ++k) {
                    expected |= ((word >> (8 * k)) & 0xFF) != 0 ? 0x80ULL << (8 * k) : 0;
                }
                ASSERT_EQ(nonzero_byte_marks(word), expected) << std::hex << word;
                ASSERT_EQ(has_no_zero_byte(word), expected == high_bits) << std::hex << word;
            }
        }
    }
}

TEST(WordTricks, LoadIsInMemoryOrder)
{
    const std::uint8_t bytes[word_size] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint64_t word = load_word(bytes);
    for (unsigned k = 0; k < word_size; ++k) {
        const unsigned shift = std::endian::native == std::endian::little ? 8 * k : 56 - 8 * k;
        EXPECT_EQ((word >> shift) & 0xFF, bytes[k]);
    }
}

// The bmap bit test against the bit order of the format: the highest bit of
// a bmap byte stands for its lowest code byte.
TEST(WordTricks, BmapBitTestReadsTheFormatsOrder)
{
    const std::uint8_t bmap[2] = {0x80, 0x01};
    for (unsigned index = 0; index < 16; ++index) {
        EXPECT_EQ(is_marked(bmap, index), index == 0 || index == 15) << index;
    }
}

}  // namespace
}  // namespace vorska
