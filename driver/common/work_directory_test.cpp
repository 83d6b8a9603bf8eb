/*
 * Tests how the source directory is derived and how the assemble step cleans up and orders its
 * runs. A script named zmac, put first in PATH, takes the assembler's place and logs each call.
 */
#include "driver/common/work_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "driver/common/assembler_command.h"
#include "test_support.h"

namespace vorska {
namespace {

using testing::ScopedCurrentDir;
using testing::TempDir;
using testing::write_text;

TEST(SourceDirectory, IsThePartBeforeTheLastSlash)
{
    // "src/" has an empty file name and "" has no slash; both must still give a usable directory.
    const struct {
        const char* source;
        const char* dir;
    } cases[] = {
        {"game.a", "."},
        {"src/game.a", "src"},
        {"./game.a", "."},
        {"/game.a", "/"},
        {"/home/z/x.a", "/home/z"},
        {"a/b/c.a", "a/b"},
        {"src/", "src"},
        {"", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(source_directory(c.source), c.dir) << c.source;
    }
}

TEST(AssembleStep, RemovesEarlierImagesAndRunsTheHighVariantFirst)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    std::filesystem::create_directory("bin");
    // The stand-in records its command line and the source directory, and
    // leaves no image, as a failed assembly may.
    testing::write_script(dir.path / "bin", "zmac", "echo \"$1 $VORSKA_SOURCE_DIR\" >> runs.txt\n");
    // The old PATH stays behind the new entry so that other commands are still found.
    const std::string path = (dir.path / "bin").string() + ":" + std::getenv("PATH");
    // Copied into a string, because setenv may invalidate the pointer getenv gave.
    const std::string saved = std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    for (const char* name : {low_image_path, high_image_path, low_symbols_path}) {
        write_text(name, "earlier");
    }
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // The source need not exist, as this step uses only its path; the blank must reach the script
    // intact.
    assemble_build_variants("src dir/it's.a", out);
    std::fclose(out);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(testing::read_text("runs.txt"), "2.a src dir\n1.a src dir\n");
    // The script never touches these files, so only the step's own removal can make them vanish.
    EXPECT_FALSE(std::filesystem::exists(low_image_path));
    EXPECT_FALSE(std::filesystem::exists(high_image_path));
    EXPECT_FALSE(std::filesystem::exists(low_symbols_path));
    EXPECT_EQ(std::getenv(source_dir_variable), nullptr) << "set for the assembler alone";
}

}  // namespace
}  // namespace vorska
