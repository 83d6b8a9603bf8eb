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

TEST(WorkOrModuleFile, IsDecidedByFileIdentity)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    for (const char* name : {"1.a", "2.bin", "2.lst", "game.a", "GAME.dll"}) {
        write_text(name, "x");
    }
    std::filesystem::create_directory("sub");
    write_text("sub/1.a", "x");
    std::filesystem::create_symlink("1.a", "link.a");
    const std::string absolute = (dir.path / "2.bin").string();

    EXPECT_TRUE(is_work_or_module_file("1.a", "1.dll"));
    EXPECT_TRUE(is_work_or_module_file("./1.a", "./1.dll"));
    EXPECT_TRUE(is_work_or_module_file(absolute, "x.dll"));
    EXPECT_TRUE(is_work_or_module_file("link.a", "link.dll"));
    EXPECT_TRUE(is_work_or_module_file("../" + dir.path.filename().string() + "/2.lst", "y.dll"));
    EXPECT_TRUE(is_work_or_module_file("GAME.dll", "GAME.dll"));

    EXPECT_FALSE(is_work_or_module_file("game.a", "game.dll"));
    EXPECT_FALSE(is_work_or_module_file("sub/1.a", "sub/1.dll"));
    EXPECT_FALSE(is_work_or_module_file("missing.a", "missing.dll"));
}

TEST(ModulePath, OnlyARegularFileNothingOrALinkToEitherTakesAModule)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    write_text("old.dll", "module");
    std::filesystem::create_symlink("old.dll", "link.dll");
    std::filesystem::create_symlink("missing.dll", "dangling.dll");
    std::filesystem::create_symlink("loop.dll", "loop.dll");
    std::filesystem::create_directory("dir.dll");
    ASSERT_EQ(mkfifo("fifo.dll", 0600), 0);
    std::filesystem::create_symlink("/dev/null", "device.dll");
    const struct {
        const char* path;
        bool refused;
    } cases[] = {
        {"new.dll", false},     {"old.dll", false},  {"link.dll", false},
        {"dangling.dll", false}, {"loop.dll", true},  {"dir.dll", true},  {"fifo.dll", true},
        {"device.dll", true},   {"/dev/null", true}, {"sub/new.dll", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_unwritable_module_path(c.path), c.refused) << c.path;
    }
}

TEST(SourceDirectory, IsThePartBeforeTheLastSlash)
{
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
    const std::string path = (dir.path / "bin").string() + ":" + std::getenv("PATH");
    const std::string saved = std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    for (const char* name : {low_image_path, high_image_path, low_symbols_path}) {
        write_text(name, "earlier");
    }
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    assemble_build_variants("src dir/it's.a", out);
    std::fclose(out);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(testing::read_text("runs.txt"), "2.a src dir\n1.a src dir\n");
    EXPECT_FALSE(std::filesystem::exists(low_image_path));
    EXPECT_FALSE(std::filesystem::exists(high_image_path));
    EXPECT_FALSE(std::filesystem::exists(low_symbols_path));
    EXPECT_EQ(std::getenv(source_dir_variable), nullptr) << "set for the assembler alone";
}

}  // namespace
}  // namespace vorska
