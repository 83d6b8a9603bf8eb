/*
 * Checks the file reads against real files in temporary directories, with lengths on both sides of
 * a limit, an endless device, a missing path and a directory.
 */
#include "system/file_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(ReadFileAtMost, ReadsNoMoreThanOneBytePastTheLimit)
{
    TempDir dir;
    const testing::ScopedCurrentDir in(dir.path);
    write_file("at_limit", Bytes(100, 7));
    write_file("over", Bytes(101, 7));
    write_file("empty", {});
    fs::create_directory("dir");
    struct Case {
        const char* path;
        BoundedRead result;
        std::size_t size;
    };
    // With a limit of 100, 100 bytes fit and 101 don't. /dev/zero has no end, so its case finishes
    // only because the read stops at the 101st byte. A directory can be opened by fopen on Linux
    // and fails at the first read, so it takes another way to `failed` than the missing file.
    const Case cases[] = {
        {"at_limit", BoundedRead::complete, 100}, {"over", BoundedRead::too_long, 0},
        {"empty", BoundedRead::complete, 0},      {"/dev/zero", BoundedRead::too_long, 0},
        {"missing", BoundedRead::failed, 0},      {"dir", BoundedRead::failed, 0},
    };
    for (const Case& c : cases) {
        // Starts with three bytes, so that a result leaving old content in place fails the size
        // check.
        Bytes out{1, 2, 3};
        EXPECT_EQ(read_file_at_most(c.path, 100, out), c.result) << c.path;
        EXPECT_EQ(out.size(), c.size) << c.path;
    }
    Bytes out;
    ASSERT_EQ(read_file_at_most("at_limit", 100, out), BoundedRead::complete);
    EXPECT_EQ(out, Bytes(100, 7));
}

// read_at_most reads the first bytes of a longer file and the whole of a
// shorter one; read_whole_file the whole file, however long.
TEST(ReadAtMost, TakesThePrefixOrTheWholeShorterFile)
{
    TempDir dir;
    Bytes content(200000);
    for (std::size_t j = 0; j < content.size(); ++j) {
        // The pattern repeats only every 256 bytes, as 7 is odd, so content shifted by fewer bytes
        // than that would not compare equal.
        content[j] = static_cast<std::uint8_t>(j * 7);
    }
    write_file(dir.path / "long", content);
    for (const std::size_t limit :
         {std::size_t{0}, std::size_t{1}, std::size_t{65536}, content.size(), content.size() + 1}) {
        std::FILE* file = std::fopen((dir.path / "long").c_str(), "rb");
        ASSERT_NE(file, nullptr);
        Bytes out{9};
        EXPECT_TRUE(read_at_most(file, limit, out)) << limit;
        std::fclose(file);
        const std::size_t expected = std::min(limit, content.size());
        EXPECT_EQ(out, Bytes(content.begin(), content.begin() + static_cast<long>(expected)))
            << limit;
    }
    // In chunks of 65536, 200000 bytes take three full reads and a fourth of 3392 bytes, which
    // ends the loop.
    Bytes whole;
    EXPECT_TRUE(read_whole_file((dir.path / "long").c_str(), whole));
    EXPECT_EQ(whole, content);
    EXPECT_FALSE(read_whole_file((dir.path / "missing").c_str(), whole));
    fs::create_directory(dir.path / "dir");
    EXPECT_FALSE(read_whole_file((dir.path / "dir").c_str(), whole));
}

}  // namespace
}  // namespace vorska
