/*
 * Checks packed output byte for byte, on hand-built buffers and on modules that have golden packed
 * files. The run suite covers counts around the 256 zeros a pair can hold; other tests cover the
 * prefix, input without zeros, input too short to have a body, and the alternating pattern that
 * packs worst. Since the packer overwrites the length field, the run suite compares bodies alone,
 * while whole-file expectations carry the packed length in bytes 2 and 3.
 */
#include "module/zero_run_packer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <algorithm>

#include "module/relocation_image.h"
#include "test_support.h"

namespace vorska {
namespace {

using testing::golden;
using testing::nine_byte_module;
using testing::pack;

// A module-shaped buffer: a prefix of `prefix_byte`, then `body`.
Bytes with_prefix(const Bytes& body, std::uint8_t prefix_byte = 0x11)
{
    Bytes module(reserved_prefix_size, prefix_byte);
    module.insert(module.end(), body.begin(), body.end());
    return module;
}

// The prefix is packed one byte for one, so the body starts at the same index as before packing.
// `packed` must hold at least the 16 prefix bytes.
Bytes packed_body(const Bytes& packed)
{
    return Bytes(packed.begin() + static_cast<long>(reserved_prefix_size), packed.end());
}

struct RunCase {
    std::size_t zeros;
    Bytes pairs;
};

void PrintTo(const RunCase& c, std::ostream* out)
{
    *out << c.zeros << " zeros";
}

class ZeroRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ZeroRun, IsWrittenAsCanonicalPairs)
{
    const RunCase& c = GetParam();
    // The run between two literals, and the run at the very end.
    Bytes between = {0x7A};
    // The literal leaves 7 zeros in the first eight-byte step, so runs of 511 and more reach 263
    // rather than 256 in the bulk path, and the 7 left over must carry on.
    between.insert(between.end(), c.zeros, 0x00);
    between.push_back(0x7B);
    Bytes expected = {0x7A};
    expected.insert(expected.end(), c.pairs.begin(), c.pairs.end());
    expected.push_back(0x7B);
    EXPECT_EQ(packed_body(pack(with_prefix(between))), expected);

    Bytes at_end = {0x7A};
    at_end.insert(at_end.end(), c.zeros, 0x00);
    // With no literal after the run, only the end of the input closes it.
    expected.pop_back();
    EXPECT_EQ(packed_body(pack(with_prefix(at_end))), expected);
}

// A count of 0 stands for 256: 600 is 2 * 256 + 88, hence two full pairs and a count of 0x58.
INSTANTIATE_TEST_SUITE_P(Lengths, ZeroRun,
                         ::testing::Values(RunCase{1, {0x00, 0x01}}, RunCase{255, {0x00, 0xFF}},
                                           RunCase{256, {0x00, 0x00}},
                                           RunCase{257, {0x00, 0x00, 0x00, 0x01}},
                                           RunCase{511, {0x00, 0x00, 0x00, 0xFF}},
                                           RunCase{512, {0x00, 0x00, 0x00, 0x00}},
                                           RunCase{600, {0x00, 0x00, 0x00, 0x00, 0x00, 0x58}}),
                         [](const ::testing::TestParamInfo<RunCase>& param_info) {
                             return std::to_string(param_info.param.zeros) + "_zeros";
                         });

// The 33 bytes nine_byte_module() packs to.
const Bytes nine_byte_packed = {0x4C, 0x30, 0x21, 0x00, 0x00, 0x01, 0x20, 0x00, 0x50, 0x02, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x1A, 0x00, 0x01, 0x3E, 0x00,
                                0x01, 0xCD, 0x20, 0x00, 0x01, 0xC9, 0x00, 0xE9, 0x21, 0x00, 0x1D};

TEST(PackModuleBytes, NineByteModulePacksTo33Bytes)
{
    const Bytes module = nine_byte_module();
    ASSERT_EQ(module.size(), 288U);
    const Bytes code = {0x21, 0x1A, 0x00, 0x3E, 0x00, 0xCD, 0x20, 0x00, 0xC9};
    EXPECT_TRUE(std::equal(code.begin(), code.end(), module.begin() + 16));
    // The run of 0xE9 = 233 zeros goes from byte 25 to byte 257, across the end of the code page
    // into the bmap. The 0x21 after it marks code bytes 18 and 23, and 29 zeros (0x1D) end the
    // file.
    EXPECT_EQ(pack(module), nine_byte_packed);
    EXPECT_EQ(golden("nine_code_bytes_packed.dll"), nine_byte_packed);
}

TEST(PackModuleBytes, ModuleOfTheRelocationExamplePacksTo35Bytes)
{
    const testing::ImagePair pair = testing::three_address_images();
    const Bytes module = testing::make_module(pair.low, pair.high);
    // The image's last byte, a zero at 27, joins the padding: bytes 27 to 257 make one run of 231,
    // 0xE7.
    const Bytes expected = {0x4C, 0x30, 0x23, 0x00, 0x00, 0x01, 0x20, 0x00, 0x8C, 0x02, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x3E, 0x05, 0x21, 0x1A, 0x00, 0x01, 0xCD, 0x1B,
                            0x00, 0x01, 0xC9, 0x2A, 0x1A, 0x00, 0xE7, 0x09, 0x10, 0x00, 0x1C};
    EXPECT_EQ(pack(module), expected);
    EXPECT_EQ(golden("three_addresses_packed.dll"), expected);
}

TEST(PackModuleBytes, AllZeroPageAfterThePrefix)
{
    Bytes module(288, 0x00);
    const Bytes prefix = {0x4C, 0x30, 0x20, 0x01, 0x00, 0x01, 0x20, 0x00, 0x00, 0x00};
    std::copy(prefix.begin(), prefix.end(), module.begin());
    // 272 zeros make a full pair and one of 16; with the prefix that is 20 bytes, 0x14.
    const Bytes expected = {0x4C, 0x30, 0x14, 0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    EXPECT_EQ(pack(module), expected);
}

TEST(PackModuleBytes, WithoutZerosIsACopy)
{
    Bytes module = with_prefix(Bytes(272, 0xA5), 0x3C);
    // The packer stores the packed length, so the input must already hold its own 288 there to
    // come back equal.
    put_le16(module.data() + file_size_offset, module.size());
    EXPECT_EQ(pack(module), module);
}

TEST(PackModuleBytes, PrefixZerosStayLiteralAndNeverJoinARun)
{
    // Zeros at 14 and 15 stay single bytes; the zero at 16 starts a new run.
    const Bytes module = {0x4C, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    // 16 prefix bytes, one pair, one literal: 19 bytes, stored as 19.
    const Bytes expected = {0x4C, 0x30, 19, 0, 0, 0, 0,    0,    0,   0,
                            0,    0,    0,  0, 0, 0, 0x00, 0x02, 0x99};
    EXPECT_EQ(pack(module), expected);
}

TEST(PackModuleBytes, EmptyModuleKeepsItsHeader)
{
    // Ten bytes are all prefix: no zero is packed, and just the length field changes, from 0 to
    // 10.
    const Bytes empty = {0x4C, 0x30, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes expected = {0x4C, 0x30, 10, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(pack(empty), expected);
}

// The longest packed forms: a lone zero on every other byte, with and
// without one at either end, reach the bound of the format exactly.
TEST(PackModuleBytes, WorstCaseReachesTheLargestPackedLength)
{
    for (const std::size_t body_size :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{999}, std::size_t{1000}}) {
        // A lone zero costs two bytes: 999 bytes hold 500 zeros and 499 literals, 1499 packed
        // bytes after the prefix; 1000 give 1500.
        Bytes body(body_size, 0x00);
        for (std::size_t j = 1; j < body_size; j += 2) {
            body[j] = 0x01;
        }
        const Bytes module = with_prefix(body);
        EXPECT_EQ(pack(module).size(), largest_packed_length(module.size())) << body_size;
    }
    EXPECT_EQ(max_unpacked_module_size, 73440U);
    EXPECT_EQ(max_module_file_length, 110152U);
}

TEST(PackModuleBytes, WorstCaseFitsItsBuffer)
{
    Bytes body;
    for (int i = 0; i < 8000; ++i) {
        body.push_back(0x01);
        body.push_back(0x00);
    }
    // The packed size is 24016, which fits the 16-bit length field, so the stored value can equal
    // it exactly.
    const Bytes packed = pack(with_prefix(body));
    EXPECT_EQ(packed.size(), reserved_prefix_size + 3 * 8000);
    EXPECT_EQ(get_le16(packed.data() + file_size_offset), packed.size());
}

}  // namespace
}  // namespace vorska
