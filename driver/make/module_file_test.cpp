#include "driver/make/module_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "module/format.h"
#include "module/relocation_image.h"
#include "test_support.h"

namespace vorska {
namespace {

using testing::golden;
using testing::make_module;
using testing::nine_byte_module;
using testing::pack;
using testing::read_file;
using testing::ScopedCurrentDir;
using testing::TempDir;
using testing::three_address_images;
using testing::three_address_module;
using testing::write_file;

// The file stage against the module made in memory, on images long and
// short that end in every kind of partial page.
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
        const std::optional<long> size =
            build_relocation_image("low.bin", "high.bin", module_path, stdout);
        output = ::testing::internal::GetCapturedStdout();
        return size;
    }
};

TEST_F(RelocationImageFile, ThreeAddressProgramPrintsItsSizes)
{
    std::string output;
    EXPECT_EQ(build(three_address_images().low, three_address_images().high, output), 288);
    EXPECT_EQ(
        output,
        "Size of code is 0100 bytes\nSize of bmap is 0020 bytes\nSize of file is 288 bytes\n");
    EXPECT_EQ(read_file("out.dll"), three_address_module());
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
                                     std::size_t{address_space_size}}) {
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

// No Z80 image is longer than the address space: a longer one is refused
// before a size line is printed or a byte of the module written, and the
// earlier module stays as it was with nothing beside it.
TEST_F(RelocationImageFile, RefusesAnImageLongerThanTheAddressSpace)
{
    for (const std::size_t length : {std::size_t{address_space_size} + 1, std::size_t{200000}}) {
        write_file("out.dll", {1, 2, 3});
        const std::vector<std::uint8_t> low(length, 0x11);
        std::string output;
        EXPECT_FALSE(build(low, low, output).has_value()) << length;
        EXPECT_EQ(output, "") << length;
        EXPECT_EQ(read_file("out.dll"), (std::vector<std::uint8_t>{1, 2, 3})) << length;
        const std::vector<std::string> left = {"high.bin", "low.bin", "out.dll"};
        EXPECT_EQ(testing::file_names(dir.path), left) << length;
    }
}

TEST_F(RelocationImageFile, ReplacesAnEarlierModule)
{
    write_file("out.dll", std::vector<std::uint8_t>(5000, 0xEE));
    std::string output;
    EXPECT_EQ(build(three_address_images().low, three_address_images().high, output), 288);
    EXPECT_EQ(read_file("out.dll"), three_address_module());
}

TEST_F(RelocationImageFile, FailsQuietlyWithoutItsFiles)
{
    write_file("out.dll", {1, 2, 3});
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(build_relocation_image("low.bin", "high.bin", "out.dll", stdout).has_value());
    write_file("low.bin", three_address_images().low);
    EXPECT_FALSE(build_relocation_image("low.bin", "high.bin", "out.dll", stdout).has_value());
    write_file("high.bin", three_address_images().high);
    EXPECT_FALSE(
        build_relocation_image("low.bin", "high.bin", "missing/out.dll", stdout).has_value());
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
    EXPECT_FALSE(build(three_address_images().low, three_address_images().high, output, "full.dll")
                     .has_value());
    EXPECT_TRUE(fs::is_symlink("full.dll"));
    fs::remove("full.dll");

    const Bytes earlier(5000, 0xEE);
    write_file("out.dll", earlier);
    const std::vector<std::uint8_t> low(8192, 0x11);
    write_file("low.bin", low);
    write_file("high.bin", low);
    const auto build_out = [] {
        return build_relocation_image("low.bin", "high.bin", "out.dll", stdout).has_value();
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
    write_file("high.bin", three_address_images().high);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(build_relocation_image("low.bin", "high.bin", "out.dll", stdout).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::filesystem::remove("low.bin");

    write_file("low.bin", three_address_images().low);
    std::filesystem::remove("high.bin");
    std::filesystem::create_directory("high.bin");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(build_relocation_image("low.bin", "high.bin", "out.dll", stdout).has_value());
    ::testing::internal::GetCapturedStdout();
}

// Images longer than a read chunk, with differences at every position in a
// word: each bmap bit and the checksum follow the byte rule, also from the
// file.
TEST_F(RelocationImageFile, LongImagesFollowTheByteRule)
{
    constexpr std::size_t length = address_space_size;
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

// The module written beside the module file, as a build writes it: the
// earlier module stays as it was until one form takes its place, the packed
// form is what pack_zero_runs makes of the unpacked one, and a form not
// placed leaves nothing behind.
TEST_F(RelocationImageFile, ModuleWrittenBesideStaysOutOfPlaceUntilPlaced)
{
    namespace fs = std::filesystem;
    write_file("low.bin", three_address_images().low);
    write_file("high.bin", three_address_images().high);
    const Bytes earlier(5000, 0xEE);
    const std::vector<std::string> files = {"high.bin", "low.bin", "out.dll"};
    for (const bool placed : {true, false}) {
        write_file("out.dll", earlier);
        fs::permissions("out.dll",
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        {
            WrittenModule written;
            PackedModule packed;
            HeaderCover cover;
            std::string failure;
            ::testing::internal::CaptureStdout();
            ASSERT_TRUE(write_module_beside("low.bin", "high.bin", "out.dll", stdout, written,
                                            failure, cover))
                << failure;
            EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                      "Size of code is 0100 bytes\nSize of bmap is 0020 bytes\nSize of file is "
                      "288 bytes\n");
            EXPECT_EQ(written.file_size, 288);
            EXPECT_EQ(written.bytes, three_address_module());
            EXPECT_EQ(read_file(written.file.temporary), three_address_module());
            ASSERT_TRUE(write_packed_beside("out.dll", written, packed, failure)) << failure;
            EXPECT_EQ(packed.size, pack(three_address_module()).size());
            EXPECT_EQ(read_file(packed.file.temporary), pack(three_address_module()));
            EXPECT_EQ(read_file("out.dll"), earlier);
            EXPECT_EQ(testing::file_names(".").size(), files.size() + 2);
            if (placed) {
                ASSERT_TRUE(place_module("out.dll", packed.file, failure)) << failure;
                ::testing::internal::CaptureStdout();
                print_packed_size(stdout, packed);
                EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                          "Compressed size is " + std::to_string(packed.size) + " bytes\n");
            }
        }
        EXPECT_EQ(read_file("out.dll"), placed ? pack(three_address_module()) : earlier);
        EXPECT_EQ(fs::status("out.dll").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_EQ(testing::file_names("."), files);
    }
}

class PackZeroRunsFile : public ::testing::Test {
protected:
    TempDir dir;
    ScopedCurrentDir in{dir.path};
};

TEST_F(PackZeroRunsFile, RewritesTheFileAndPrintsItsLength)
{
    write_file("m.dll", nine_byte_module());
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(pack_zero_runs("m.dll", 288, stdout));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Compressed size is 33 bytes\n");
    EXPECT_EQ(read_file("m.dll"), golden("nine_code_bytes_packed.dll"));
}

TEST_F(PackZeroRunsFile, EmptyModuleFileStaysTenBytes)
{
    write_file("m.dll", {0x4C, 0x30, 0, 0, 0, 0, 0, 0, 0, 0});
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(pack_zero_runs("m.dll", 0, stdout));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Compressed size is 10 bytes\n");
    EXPECT_EQ(read_file("m.dll"), (Bytes{0x4C, 0x30, 10, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(PackZeroRunsFile, ShortOrMissingFileFailsAndIsLeftAlone)
{
    Bytes cut = nine_byte_module();
    cut.resize(200);
    write_file("m.dll", cut);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(pack_zero_runs("m.dll", 288, stdout));
    EXPECT_FALSE(pack_zero_runs("none.dll", 288, stdout));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_file("m.dll"), cut);
}

TEST_F(PackZeroRunsFile, FailedWriteIsAFailure)
{
    // Reading works, the rewrite can't: a module that is a link to a full
    // device.
    std::error_code error;
    std::filesystem::create_symlink("/dev/zero", "zero.dll", error);
    ASSERT_FALSE(error);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(pack_zero_runs("zero.dll", 288, stdout));
    ::testing::internal::GetCapturedStdout();
    std::filesystem::create_symlink("/dev/full", "full.dll", error);
    ASSERT_FALSE(error);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(pack_zero_runs("full.dll", 288, stdout));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(std::filesystem::is_symlink("full.dll"));
}

// A packed form that can't be written whole leaves the complete unpacked
// module, and nothing beside it.  2048 pairs "1, 0" pack to more than 6000
// bytes.
TEST_F(PackZeroRunsFile, FailedWriteLeavesTheUnpackedModule)
{
    Bytes low;
    for (int i = 0; i < 2048; ++i) {
        low.push_back(0x01);
        low.push_back(0x00);
    }
    const Bytes module = testing::make_module(low, low);
    ASSERT_EQ(module.size(), 4608U);
    write_file("m.dll", module);
    EXPECT_FALSE(testing::run_with_file_size_limit(
        5000, [] { return pack_zero_runs("m.dll", 4608, stdout); }));
    EXPECT_EQ(read_file("m.dll"), module);
    EXPECT_EQ(testing::file_names("."), std::vector<std::string>{"m.dll"});
    EXPECT_TRUE(testing::run_with_file_size_limit(
        7000, [] { return pack_zero_runs("m.dll", 4608, stdout); }));
    EXPECT_EQ(read_file("m.dll"), pack(module));
    EXPECT_EQ(testing::file_names("."), std::vector<std::string>{"m.dll"});
}

}  // namespace
}  // namespace vorska
