/*
 * Tries the two path predicates on real files. Each test enters a new temporary directory and
 * fills it with files and links, so that relative names resolve there. One test asks which names
 * lead to the same file, the other what may stand at a module path.
 */
#include "driver/make/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "driver/common/file_io.h"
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
    // Shares its name with the work file 1.a but is another file, so a comparison of names alone
    // would wrongly match it.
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
    // A source that doesn't exist has no identity to compare, so it matches nothing.
    EXPECT_FALSE(is_work_or_module_file("missing.a", "missing.dll"));
}

TEST(ModulePath, OnlyARegularFileNothingOrALinkToEitherTakesAModule)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    write_text("old.dll", "module");
    std::filesystem::create_symlink("old.dll", "link.dll");
    std::filesystem::create_symlink("missing.dll", "dangling.dll");
    // A link to itself: stat fails with ELOOP, not ENOENT or ENOTDIR, so the path is refused,
    // unlike the dangling link.
    std::filesystem::create_symlink("loop.dll", "loop.dll");
    std::filesystem::create_directory("dir.dll");
    ASSERT_EQ(mkfifo("fifo.dll", 0600), 0);
    std::filesystem::create_symlink("/dev/null", "device.dll");
    // Files this process holds open: for writing (a redirected standard
    // output, say) and only for reading.
    write_text("held.dll", "output");
    write_text("read.dll", "input");
    // Both files must stay open until the loop below ends, since the check looks at this process's
    // open descriptors.
    const FilePtr held(std::fopen("held.dll", "ab"));
    const FilePtr read(std::fopen("read.dll", "rb"));
    ASSERT_TRUE(held && read);
    // The directory of sub/new.dll is not made here: the check finds nothing there and doesn't
    // refuse it.
    const struct {
        const char* path;
        bool refused;
    } cases[] = {
        {"new.dll", false},  {"old.dll", false},     {"link.dll", false}, {"dangling.dll", false},
        {"loop.dll", true},  {"dir.dll", true},      {"fifo.dll", true},  {"device.dll", true},
        {"/dev/null", true}, {"sub/new.dll", false}, {"held.dll", true},  {"read.dll", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_unwritable_module_path(c.path), c.refused) << c.path;
    }
}

}  // namespace
}  // namespace vorska
