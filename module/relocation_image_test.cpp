#include "module/relocation_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorska {
namespace {

using testing::read_file;
using testing::ScopedCurrentDir;
using testing::TempDir;
using testing::write_file;

using testing::golden;
using testing::make_module;
using testing::three_address_images;

std::vector<std::uint8_t> example_low()
{
    return three_address_images().low;
}

std::vector<std::uint8_t> example_high()
{
    return three_address_images().high;
}

// The module of the three-address program, as tests/data holds it.
Bytes example_module()
{
    return golden("three_addresses.dll");
}

// The golden file against the facts of the format: the header, the two
// bmap bytes of the three addresses, the zero fill.
TEST(ModuleImage, ThreeAddressProgramGivesItsBytes)
{
    const Bytes module = example_module();
    ASSERT_EQ(module.size(), 288U);
    const Bytes header = {0x4C, 0x30, 0x20, 0x01, 0x00, 0x01, 0x20, 0x00, 0x8C, 0x02};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), module.begin()));
    const Bytes low = example_low();
    EXPECT_TRUE(std::equal(low.begin() + header_size, low.end(), module.begin() + header_size));
    for (std::size_t j = low.size(); j < module.size(); ++j) {
        EXPECT_EQ(module[j], j == 258 ? 0x09 : j == 259 ? 0x10 : 0x00) << "offset " << j;
    }
    EXPECT_EQ(make_module(example_low(), example_high()), module);
}

TEST(ModuleImage, HighImageThatEndsEarlyMarksEveryLaterByte)
{
    std::vector<std::uint8_t> high = example_high();
    high.resize(26);
    const Bytes module = make_module(example_low(), high);
    ASSERT_EQ(module.size(), 288U);
    EXPECT_EQ(module[258], 0x09);
    EXPECT_EQ(module[259], 0x30);
    EXPECT_EQ(get_module_header(module.data()).checksum, 0x2AC);
}

TEST(ModuleImage, LongerHighImageChangesNothing)
{
    std::vector<std::uint8_t> high = example_high();
    high.resize(4096, 0xFF);
    EXPECT_EQ(make_module(example_low(), high), example_module());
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
    high[0] = 0x78;
    high[15] = 0x78;
    const Bytes module = make_module(low, high);
    ASSERT_EQ(module.size(), 288U);
    EXPECT_EQ(module[256], 0x80);
    EXPECT_EQ(module[257], 0x01);
    // Only the bmap counts: the sixteen prefix bytes are never summed.
    EXPECT_EQ(get_module_header(module.data()).checksum, 0x81);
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
    EXPECT_EQ(module.size(), c.file_size == 0 ? header_size : c.file_size);
    const ModuleHeader header = get_module_header(module.data());
    EXPECT_EQ(header.code_size, c.code_size & 0xFFFF);
    EXPECT_EQ(header.bmap_size, c.bmap_size & 0xFFFF);
    EXPECT_EQ(header.file_size, c.file_size & 0xFFFF);
}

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
        for (std::size_t k = 0; k < 32; ++k) {
            const unsigned expected = k == j / 8 ? 0x80U >> (j % 8) : 0U;
            ASSERT_EQ(module[256 + k], expected) << "difference at " << j << ", bmap byte " << k;
        }
    }
}

// The file stage against the in-memory one, on images that cross the
// reader's chunks and end in every kind of partial page.
class RelocationImageFile : public ::testing::Test {
protected:
    TempDir dir;
    ScopedCurrentDir in{dir.path};

    std::optional<long> build(const std::vector<std::uint8_t>& low,
                              const std::vector<std::uint8_t>& high, std::string& output,
                              const char* module_path = "out.dll")
    {
        write_file("low.bin", low);
        write_file("high.bin", high);
        ::testing::internal::CaptureStdout();
        const std::optional<long> size = build_relocation_image("low.bin", "high.bin", module_path);
        output = ::testing::internal::GetCapturedStdout();
        return size;
    }
};

TEST_F(RelocationImageFile, ThreeAddressProgramPrintsItsSizes)
{
    std::string output;
    EXPECT_EQ(build(example_low(), example_high(), output), 288);
    EXPECT_EQ(
        output,
        "Size of code is 0100 bytes\nSize of bmap is 0020 bytes\nSize of file is 288 bytes\n");
    EXPECT_EQ(read_file("out.dll"), example_module());
}

TEST_F(RelocationImageFile, EmptyImage)
{
    std::string output;
    EXPECT_EQ(build({}, {}, output), 0);
    EXPECT_EQ(output,
              "Size of code is 0000 bytes\nSize of bmap is 0000 bytes\nSize of file is 0 bytes\n");
    EXPECT_EQ(read_file("out.dll"), make_module({}, {}));
}

TEST_F(RelocationImageFile, MatchesTheModuleMadeInMemory)
{
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1103515245U + 12345U;
        return static_cast<std::uint8_t>(state >> 16);
    };
    for (const std::size_t length : {std::size_t{15}, std::size_t{4096}, std::size_t{65535},
                                     std::size_t{65536 + 17}, std::size_t{200000}}) {
        std::vector<std::uint8_t> low(length);
        for (auto& byte : low) {
            byte = next();
        }
        std::vector<std::uint8_t> high = low;
        for (std::size_t i = 0; i < high.size(); i += 1 + next() % 7) {
            ++high[i];
        }
        high.resize(length - length / 3);
        std::string output;
        const std::optional<long> size = build(low, high, output);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(static_cast<std::uint64_t>(*size), module_sizes(length).file_size);
        EXPECT_EQ(read_file("out.dll"), make_module(low, high)) << "length " << length;
    }
}

TEST_F(RelocationImageFile, ReplacesAnEarlierModule)
{
    write_file("out.dll", std::vector<std::uint8_t>(5000, 0xEE));
    std::string output;
    EXPECT_EQ(build(example_low(), example_high(), output), 288);
    EXPECT_EQ(read_file("out.dll"), example_module());
}

TEST_F(RelocationImageFile, FailsQuietlyWithoutItsFiles)
{
    write_file("out.dll", {1, 2, 3});
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(build_relocation_image("low.bin", "high.bin", "out.dll").has_value());
    write_file("low.bin", example_low());
    EXPECT_FALSE(build_relocation_image("low.bin", "high.bin", "out.dll").has_value());
    write_file("high.bin", example_high());
    EXPECT_FALSE(build_relocation_image("low.bin", "high.bin", "missing/out.dll").has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // An earlier module is untouched while an image is missing.
    EXPECT_EQ(read_file("out.dll"), (std::vector<std::uint8_t>{1, 2, 3}));
}

// A module that can't be written whole leaves the earlier one as it was and
// nothing beside it: a full device, a file size limit below the new module,
// a high image whose reads fail after the module was begun.
TEST_F(RelocationImageFile, FailedWriteLeavesTheEarlierModule)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_symlink("/dev/full", "full.dll", error);
    ASSERT_FALSE(error);
    std::string output;
    EXPECT_FALSE(build(example_low(), example_high(), output, "full.dll").has_value());
    EXPECT_TRUE(fs::is_symlink("full.dll"));
    fs::remove("full.dll");

    const Bytes earlier(5000, 0xEE);
    write_file("out.dll", earlier);
    const std::vector<std::uint8_t> low(8192, 0x11);
    write_file("low.bin", low);
    write_file("high.bin", low);
    const auto build_out = [] {
        return build_relocation_image("low.bin", "high.bin", "out.dll").has_value();
    };
    EXPECT_FALSE(testing::run_with_file_size_limit(9000, build_out));
    EXPECT_EQ(read_file("out.dll"), earlier);
    EXPECT_EQ(testing::file_names("."),
              (std::vector<std::string>{"high.bin", "low.bin", "out.dll"}));
    EXPECT_TRUE(testing::run_with_file_size_limit(10000, build_out))
        << "the same images build below a higher limit";
    EXPECT_EQ(read_file("out.dll"), make_module(low, low));

    write_file("out.dll", earlier);
    fs::remove("high.bin");
    fs::create_directory("high.bin");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(build_out());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file("out.dll"), earlier);
    EXPECT_EQ(testing::file_names("."),
              (std::vector<std::string>{"high.bin", "low.bin", "out.dll"}));
}

// Images that open but can't be read as images: a directory as the low image
// fails before its bogus length is taken, a high image whose reads fail is
// an error and not a high image that ended early (which would mark every
// byte).
TEST_F(RelocationImageFile, ImageThatIsADirectoryFails)
{
    std::filesystem::create_directory("low.bin");
    write_file("high.bin", example_high());
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(build_relocation_image("low.bin", "high.bin", "out.dll").has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::filesystem::remove("low.bin");

    write_file("low.bin", example_low());
    std::filesystem::remove("high.bin");
    std::filesystem::create_directory("high.bin");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(build_relocation_image("low.bin", "high.bin", "out.dll").has_value());
    ::testing::internal::GetCapturedStdout();
}

// Images longer than a read chunk, with differences at every position in a
// word: each bmap bit and the checksum follow the byte rule, also from the
// file.
TEST_F(RelocationImageFile, LongImagesFollowTheByteRule)
{
    constexpr std::size_t length = 70001;
    constexpr std::size_t high_length = length - 100;
    std::vector<std::uint8_t> low(length);
    std::vector<std::uint8_t> high(high_length);
    for (std::size_t j = 0; j < length; ++j) {
        low[j] = static_cast<std::uint8_t>(j * 7 + j / 251);
        if (j < high_length) {
            high[j] = j % 7 == 3 || j % 13 == 0 ? static_cast<std::uint8_t>(low[j] + 1) : low[j];
        }
    }
    const ModuleSizes sizes = module_sizes(length);
    Bytes expected(sizes.file_size, 0x00);
    std::copy(low.begin(), low.end(), expected.begin());
    std::uint64_t sum = 0;
    for (std::size_t j = 0; j < length; ++j) {
        if (j >= high_length || low[j] != high[j]) {
            expected[sizes.code_size + j / 8] |= static_cast<std::uint8_t>(0x80U >> (j % 8));
        }
        sum += j >= 16 ? low[j] : 0U;
    }
    for (std::size_t k = 0; k < sizes.bmap_size; ++k) {
        sum += expected[sizes.code_size + k];
    }
    put_module_header(expected.data(), make_module_header(length, sum));
    EXPECT_EQ(make_module(low, high), expected);
    std::string output;
    ASSERT_EQ(build(low, high, output, "long.dll"), static_cast<long>(sizes.file_size));
    EXPECT_EQ(read_file("long.dll"), expected);
}

}  // namespace
}  // namespace vorska
