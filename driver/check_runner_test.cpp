/*
 * Tests how a source is taken in, at two levels. The first test calls copy_source directly with
 * files, devices and a directory, and looks at the result, the message and whether a copy is left.
 * The second runs the built command through the shell and expects a source from a pipe or FIFO to
 * give the same report as the plain file, apart from the name shown. Each test works in a
 * temporary directory of its own.
 */
#include "driver/check_runner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::TempDir;

// ---------------------------------------------------------------------------
// Reading the source once

TEST(CheckSource, IsCopiedOnceUpToItsEndOrTheLimit)
{
    TempDir dir;
    testing::write_text(dir.path / "ten.a", "0123456789");
    testing::write_text(dir.path / "empty.a", "");
    fs::create_directory(dir.path / "folder.a");
    const std::string ten = (dir.path / "ten.a").string();
    const std::string copy = (dir.path / "copy.src").string();
    // The limit is inclusive: ten bytes pass at 10 and fail at 9. /dev/zero and /dev/full supply
    // zero bytes without end, so those cases finish only if reading stops at the limit. A
    // directory can be opened but not read, hence its different message.
    const struct {
        std::string path;
        std::size_t limit;
        bool ok;
        std::string content;
        std::string error;
    } cases[] = {
        {ten, 100, true, "0123456789", ""},
        {ten, 10, true, "0123456789", ""},
        {ten, 9, false, "", ten + " is longer than 9 bytes"},
        {(dir.path / "empty.a").string(), 10, true, "", ""},
        {"/dev/zero", 1000, false, "", "/dev/zero is longer than 1000 bytes"},
        {(dir.path / "missing.a").string(), 10, false, "",
         "can't open " + (dir.path / "missing.a").string() + ": No such file or directory"},
        {(dir.path / "folder.a").string(), 10, false, "",
         "can't read " + (dir.path / "folder.a").string() + ": Is a directory"},
        {"/dev/full", 10, false, "", "/dev/full is longer than 10 bytes"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(copy_source(c.path, c.limit, copy, error), c.ok) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        // A failed copy must leave no file behind, not even a partial one.
        EXPECT_EQ(fs::exists(copy), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(testing::read_text(copy), c.content) << c.path;
            // Makes room for the next case, since copy_source refuses a name that exists.
            fs::remove(copy);
        }
    }
    // A file of that name is never written over, and stays.
    testing::write_text(copy, "someone's");
    std::string error;
    EXPECT_FALSE(copy_source(ten, 100, copy, error));
    EXPECT_EQ(error, "can't create " + copy + ": File exists");
    EXPECT_EQ(testing::read_text(copy), "someone's");
}

// Runs the shell line `line` in `dir`, with the front end on PATH and CHECK
// standing for the command; a check or a writer that hangs is stopped after
// 60 seconds.
CommandResult run_check_line(const fs::path& dir, std::string line)
{
    const std::string check = "timeout 60 " + testing::shell_quote(VORSKA_CHECK_BINARY);
    // Only the first CHECK is replaced, and the line must contain one: otherwise find gives npos
    // and replace throws.
    line.replace(line.find("CHECK"), 5, check);
    // The subshell's status is that of its last command, so a line must end with CHECK for
    // `status` to be the check's own. The tools directory comes first in PATH and so wins over an
    // installed front end.
    return testing::run_in(dir, "(PATH=" + testing::shell_quote(testing::tools_dir().string()) +
                                    ":\"$PATH\"; export PATH; " + line + ")");
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a `to` that contains `from` isn't replaced
    // again. `from` must not be empty, as an empty string is found at every position and the loop
    // would not end.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(CheckSource, PipesAndFifosAreReadOnceLikeAFile)
{
    const fs::path hello = testing::source_dir() / "examples" / "hello" / "hello.a";
    TempDir dir;
    fs::copy_file(hello, dir.path / "hello.a");
    // The plain file's output is the yardstick for all the cases below.
    const CommandResult from_file = run_check_line(dir.path, "CHECK hello.a 2>&1");
    ASSERT_EQ(from_file.status, check_passed) << from_file.output;
    // Asserted because a shell redirection to a missing fifo.a would create a regular file, and
    // the FIFO cases would then test nothing of the kind.
    ASSERT_EQ(::mkfifo((dir.path / "fifo.a").c_str(), 0600), 0);
    // FIFO writers run in the background because opening a FIFO blocks until the other end is
    // opened too. In the last case, one redirection spans both halves, bytes 1 to 300 and 301
    // onward, so the FIFO stays open during the pause and the reader sees no early end.
    const struct {
        const char* name;
        const char* line;
        const char* shown_as;
    } cases[] = {
        {"pipe", "cat hello.a | CHECK /dev/stdin 2>&1", "/dev/stdin"},
        {"FIFO", "timeout 60 sh -c 'cat hello.a >fifo.a' & CHECK fifo.a 2>&1", "fifo.a"},
        // The writer pauses halfway: the check reads on to the end.
        {"FIFO written in two parts",
         "timeout 60 sh -c '(head -c 300 hello.a; sleep 0.3; tail -c +301 hello.a) >fifo.a' & "
         "CHECK fifo.a 2>&1",
         "fifo.a"},
    };
    for (const auto& c : cases) {
        const CommandResult result = run_check_line(dir.path, c.line);
        EXPECT_EQ(result.status, check_passed) << c.name << "\n" << result.output;
        EXPECT_EQ(result.output, replace_all(from_file.output, "hello.a", c.shown_as))
            << c.name;
        // The cases share one directory, so a work file left by any run would show up here.
        std::vector<std::string> left = {"fifo.a", "hello.a"};
        EXPECT_EQ(testing::file_names(dir.path), left) << c.name;
    }
}

}  // namespace
}  // namespace vorska
