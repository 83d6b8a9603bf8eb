/*
 * Checks the unpacked module image against bytes worked out from the format. The three-address
 * program is the anchor: two tests shorten or lengthen its high image to show which bytes the
 * marks depend on. Others use uniform images, where marks and sums can be counted by hand. A
 * parameterized suite takes lengths around the page boundaries and compares the computed sizes,
 * the real file length and the 16-bit header fields.
 */
#include "module/relocation_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorska {
namespace {

using testing::make_module;
using testing::three_address_images;
using testing::three_address_module;

// The golden file against the facts of the format: the header, the two
// bmap bytes of the three addresses, the zero fill.
TEST(ModuleImage, ThreeAddressProgramGivesItsBytes)
{
    const Bytes module = three_address_module();
    ASSERT_EQ(module.size(), 288U);
    const Bytes header = {0x4C, 0x30, 0x20, 0x01, 0x00, 0x01, 0x20, 0x00, 0x8C, 0x02};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), module.begin()));
    const Bytes low = three_address_images().low;
    EXPECT_TRUE(std::equal(low.begin() + header_size, low.end(), module.begin() + header_size));
    for (std::size_t j = low.size(); j < module.size(); ++j) {
        // Bmap byte 2 covers code bytes 16 to 23, so 0x09 marks bytes 20 and 23; 0x10 in the next
        // one marks byte 27, the last of the image.
        EXPECT_EQ(module[j], j == 258 ? 0x09 : j == 259 ? 0x10 : 0x00) << "offset " << j;
    }
    EXPECT_EQ(make_module(three_address_images().low, three_address_images().high), module);
}

TEST(ModuleImage, HighImageThatEndsEarlyMarksEveryLaterByte)
{
    std::vector<std::uint8_t> high = three_address_images().high;
    // Bytes 26 and 27 of the low image now have no counterpart. Byte 27 was marked before, so the
    // one new bit is 0x20, and the checksum grows by the same amount from 0x28C.
    high.resize(26);
    const Bytes module = make_module(three_address_images().low, high);
    ASSERT_EQ(module.size(), 288U);
    EXPECT_EQ(module[258], 0x09);
    EXPECT_EQ(module[259], 0x30);
    EXPECT_EQ(get_module_header(module.data()).checksum, 0x2AC);
}

TEST(ModuleImage, LongerHighImageChangesNothing)
{
    std::vector<std::uint8_t> high = three_address_images().high;
    high.resize(4096, 0xFF);
    EXPECT_EQ(make_module(three_address_images().low, high), three_address_module());
}

TEST(ModuleImage, EmptyImageIsTheHeaderAlone)
{
    const Bytes expected = {0x4C, 0x30, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(make_module({}, {}), expected);
}

TEST(ModuleImage, PrefixBytesAreMarkedButNotSummed)
{
    std::vector<std::uint8_t> low(16, 0x77);
    std::vector<std::uint8_t> high = low;
    // Byte 0 is the highest bit of the first bmap byte, and byte 15 the lowest of the second.
    high[0] = 0x78;
    high[15] = 0x78;
    const Bytes module = make_module(low, high);
    ASSERT_EQ(module.size(), 288U);
    EXPECT_EQ(module[256], 0x80);
    EXPECT_EQ(module[257], 0x01);
    // Only the bmap counts: the sixteen prefix bytes are never summed.
    EXPECT_EQ(get_module_header(module.data()).checksum, 0x81);
    // The header ends at byte 9, so the image's own bytes 10 to 15 survive.
    EXPECT_EQ(module[10], 0x77);
    EXPECT_EQ(module[15], 0x77);
}

TEST(ModuleImage, ChecksumIsKeptModulo65536)
{
    std::vector<std::uint8_t> low(272, 0xFF);
    const Bytes module = make_module(low, low);
    ASSERT_EQ(module.size(), 2 * 288U);
    // 256 code bytes of 0xFF from offset 16 on, no marks.
    EXPECT_EQ(get_module_header(module.data()).checksum, (256U * 0xFFU) % 65536U);
    // 256 times 255 is 65280 and still fits 16 bits; 300 times 255 is 76500 and wraps to 10964.
    low.resize(16 + 300, 0xFF);
    EXPECT_EQ(get_module_header(make_module(low, low).data()).checksum, (300U * 0xFFU) % 65536U);
}

struct SizeCase {
    std::size_t length;
    std::uint64_t code_size;
    std::uint64_t bmap_size;
    std::uint64_t file_size;
};

void PrintTo(const SizeCase& c, std::ostream* out)
{
    *out << "length " << c.length;
}

class ModuleSizesAt : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ModuleSizesAt, RoundToWholePages)
{
    const SizeCase& c = GetParam();
    const ModuleSizes sizes = module_sizes(c.length);
    EXPECT_EQ(sizes.code_size, c.code_size);
    EXPECT_EQ(sizes.bmap_size, c.bmap_size);
    EXPECT_EQ(sizes.file_size, c.file_size);

    const std::vector<std::uint8_t> low(c.length, 0x5A);
    const Bytes module = make_module(low, low);
    // With no pages at all the header is still stored, so length 0 gives ten bytes, not an empty
    // file.
    EXPECT_EQ(module.size(), c.file_size == 0 ? header_size : c.file_size);
    const ModuleHeader header = get_module_header(module.data());
    EXPECT_EQ(header.code_size, c.code_size & 0xFFFF);
    EXPECT_EQ(header.bmap_size, c.bmap_size & 0xFFFF);
    EXPECT_EQ(header.file_size, c.file_size & 0xFFFF);
}

// 14337 is one byte past 56 pages: 57 pages give 14592 code bytes, an eighth of that is 1824 bmap
// bytes, and the sum is 16416. At 65536 the header's code size wraps to 0.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ModuleSizesAt,
    ::testing::Values(SizeCase{0, 0, 0, 0}, SizeCase{1, 256, 32, 288}, SizeCase{255, 256, 32, 288},
                      SizeCase{256, 256, 32, 288}, SizeCase{257, 512, 64, 576},
                      SizeCase{14336, 14336, 1792, 16128}, SizeCase{14337, 14592, 1824, 16416},
                      SizeCase{65536, 65536, 8192, 73728}, SizeCase{65537, 65792, 8224, 74016}),
    [](const ::testing::TestParamInfo<SizeCase>& param_info) {
        return "length_" + std::to_string(param_info.param.length);
    });

TEST(ModuleImage, EveryDifferenceSetsItsOwnBit)
{
    // One difference at each position of a page, checked against the
    // bit order: the highest bit of a bmap byte is its lowest code byte.
    const std::vector<std::uint8_t> low(256, 0x10);
    for (std::size_t j = 0; j < low.size(); ++j) {
        std::vector<std::uint8_t> high = low;
        high[j] = 0x11;
        const Bytes module = make_module(low, high);
        // All 32 bmap bytes are compared, so a stray bit elsewhere fails too. A difference at 10
        // expects 0x80 >> 2 = 0x20 in bmap byte 1.
        for (std::size_t k = 0; k < 32; ++k) {
            const unsigned expected = k == j / 8 ? 0x80U >> (j % 8) : 0U;
            ASSERT_EQ(module[256 + k], expected) << "difference at " << j << ", bmap byte " << k;
        }
    }
}

}  // namespace
}  // namespace vorska
