#include "driver/common/file_io.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::file_names;
using testing::read_file;
using testing::read_text;
using testing::TempDir;
using testing::write_file;
using testing::write_text;

const Bytes new_bytes = {0x4C, 0x30, 0x00, 0x01, 0x02, 0xFF};

mode_t current_umask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

mode_t mode_of(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

ino_t inode_of(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// ---- write_output: where the bytes go ------------------------------------

struct OutputTarget {
    const char* name;
    // Prepares `dir` and gives the path to write.
    std::function<std::string(const fs::path& dir)> prepare;
    const char* holder;              // the file in `dir` that holds the bytes afterwards
    const char* link;                // a link in `dir` that must stay a link, or nullptr
    mode_t mode;                     // the mode of `holder` afterwards; 0: a new file's
    std::vector<std::string> names;  // everything in `dir` afterwards
};

std::vector<OutputTarget> output_targets()
{
    return {
        {"absent",
         [](const fs::path&) { return std::string("new.bin"); },
         "new.bin",
         nullptr,
         0,
         {"new.bin"}},
        {"regular_file_keeps_its_mode",
         [](const fs::path& dir) {
             write_text(dir / "old.bin", "old bytes, longer than the new ones");
             ::chmod((dir / "old.bin").c_str(), 0640);
             return std::string("old.bin");
         },
         "old.bin",
         nullptr,
         0640,
         {"old.bin"}},
        {"executable_file_stays_executable",
         [](const fs::path& dir) {
             write_text(dir / "tool", "old");
             ::chmod((dir / "tool").c_str(), 0751);
             return std::string("tool");
         },
         "tool",
         nullptr,
         0751,
         {"tool"}},
        {"link_to_a_file",
         [](const fs::path& dir) {
             write_text(dir / "real.bin", "old");
             ::chmod((dir / "real.bin").c_str(), 0600);
             fs::create_symlink("real.bin", dir / "link.bin");
             return std::string("link.bin");
         },
         "real.bin",
         "link.bin",
         0600,
         {"link.bin", "real.bin"}},
        {"dangling_link",
         [](const fs::path& dir) {
             fs::create_symlink("made.bin", dir / "link.bin");
             return std::string("link.bin");
         },
         "made.bin",
         "link.bin",
         0,
         {"link.bin", "made.bin"}},
        // Each link is taken relative to its own directory.
        {"chain_of_links_across_directories",
         [](const fs::path& dir) {
             fs::create_directory(dir / "sub");
             write_text(dir / "sub" / "real.bin", "old");
             fs::create_symlink("real.bin", dir / "sub" / "inner");
             fs::create_symlink("sub/inner", dir / "outer");
             return std::string("outer");
         },
         "sub/real.bin",
         "outer",
         0,
         {"outer", "sub"}},
    };
}

TEST(WriteOutput, ReplacesTheFileItIsGivenOrLedTo)
{
    const mode_t new_file_mode = 0666 & ~current_umask();
    for (const OutputTarget& target : output_targets()) {
        SCOPED_TRACE(target.name);
        TempDir dir;
        const testing::ScopedCurrentDir in(dir.path);
        const std::string path = target.prepare(dir.path);
        const bool existed = fs::exists(dir.path / target.holder);
        const ino_t before = existed ? inode_of(dir.path / target.holder) : 0;
        std::string failure;
        ASSERT_TRUE(write_output(path.c_str(), new_bytes.data(), new_bytes.size(), failure))
            << failure;
        EXPECT_EQ(read_file(dir.path / target.holder), new_bytes);
        EXPECT_EQ(mode_of(dir.path / target.holder),
                  target.mode != 0 ? target.mode : new_file_mode);
        if (existed) {
            EXPECT_NE(inode_of(dir.path / target.holder), before) << "a new file took its place";
        }
        if (target.link != nullptr) {
            EXPECT_TRUE(fs::is_symlink(dir.path / target.link));
        }
        EXPECT_EQ(file_names(dir.path), target.names);
    }
}

// Anything that is not a regular file is written straight into: a device,
// a FIFO (its reader gets the bytes) also through a link.
TEST(WriteOutput, WritesStraightIntoWhatIsNoRegularFile)
{
    std::string failure;
    EXPECT_TRUE(write_output("/dev/null", new_bytes.data(), new_bytes.size(), failure)) << failure;

    TempDir dir;
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("fifo", dir.path / "to_fifo");
    Bytes received;
    std::thread reader([&] { received = read_file(fifo); });
    const bool written =
        write_output((dir.path / "to_fifo").c_str(), new_bytes.data(), new_bytes.size(), failure);
    reader.join();
    EXPECT_TRUE(written) << failure;
    EXPECT_EQ(received, new_bytes);
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(file_names(dir.path), (std::vector<std::string>{"fifo", "to_fifo"}));
}

// ---- write_output: failures leave the target as it was -------------------

TEST(WriteOutput, FailureLeavesTheTargetAndNothingBesideIt)
{
    TempDir dir;
    const testing::ScopedCurrentDir in(dir.path);
    const Bytes old_bytes(3000, 0xEE);
    write_file("target.bin", old_bytes);
    const Bytes big(8192, 0x11);

    // Every write of the new file past 4096 bytes fails (RLIMIT_FSIZE).
    EXPECT_FALSE(testing::run_with_file_size_limit(4096, [&big] {
        std::string failure;
        return write_output("target.bin", big.data(), big.size(), failure);
    }));
    EXPECT_EQ(read_file("target.bin"), old_bytes);
    EXPECT_EQ(file_names("."), std::vector<std::string>{"target.bin"});

    std::string failure;
    EXPECT_FALSE(write_output("/dev/full", big.data(), big.size(), failure));
    EXPECT_EQ(failure, "cannot write: No space left on device");

    fs::create_directory("sub");
    EXPECT_FALSE(write_output("sub", big.data(), big.size(), failure));
    EXPECT_EQ(failure, "cannot open: Is a directory");
    EXPECT_TRUE(fs::is_empty("sub"));
    EXPECT_FALSE(write_output("missing/target.bin", big.data(), big.size(), failure));
    EXPECT_EQ(failure, "cannot create a file beside it: No such file or directory");
    EXPECT_EQ(file_names("."), (std::vector<std::string>{"sub", "target.bin"}));
}

TEST(WriteOutput, FileWithoutWritePermissionIsNotReplaced)
{
    TempDir dir;
    const testing::ScopedCurrentDir in(dir.path);
    write_text("locked.bin", "old");
    ::chmod("locked.bin", 0444);
    testing::hand_to_unprivileged(dir.path);
    EXPECT_TRUE(testing::run_unprivileged([] {
        std::string failure;
        return !write_output("locked.bin", new_bytes.data(), new_bytes.size(), failure) &&
               failure == "cannot open: Permission denied";
    })) << "refused with \"cannot open: Permission denied\"";
    EXPECT_EQ(read_text("locked.bin"), "old");
    EXPECT_EQ(file_names("."), std::vector<std::string>{"locked.bin"});
}

// An output given up, or gone out of scope, removes its new file.
// Written through the descriptor where it points: what the file held before
// and what is written after stay, and no file is made beside it.
TEST(WriteOutput, IntoAFileThisProcessHoldsOpenAppends)
{
    TempDir dir;
    const fs::path held = dir.path / "held";
    write_text(held, "before\n");
    const FilePtr writing(std::fopen(held.c_str(), "ab"));
    ASSERT_TRUE(writing);
    const std::string by_number = "/dev/fd/" + std::to_string(::fileno(writing.get()));
    std::string failure;
    ASSERT_TRUE(write_output(by_number.c_str(), new_bytes.data(), new_bytes.size(), failure))
        << failure;
    ASSERT_TRUE(write_bytes(writing.get(), "after\n", 6) && std::fflush(writing.get()) == 0);
    const Bytes content = read_file(held);
    const std::string before = "before\n";
    EXPECT_EQ(std::string(content.begin(), content.begin() + 7), before);
    EXPECT_EQ(Bytes(content.begin() + 7, content.end() - 6), new_bytes);
    EXPECT_EQ(std::string(content.end() - 6, content.end()), "after\n");
    EXPECT_EQ(file_names(dir.path), std::vector<std::string>{"held"});
}

TEST(OutputFile, UncommittedOutputLeavesNoTrace)
{
    TempDir dir;
    const testing::ScopedCurrentDir in(dir.path);
    write_text("target.bin", "old");
    {
        OutputFile output;
        ASSERT_TRUE(open_output("target.bin", output)) << output.failure;
        EXPECT_TRUE(write_bytes(output.stream, new_bytes.data(), new_bytes.size()));
        EXPECT_EQ(file_names(".").size(), 2U);
    }
    EXPECT_EQ(read_text("target.bin"), "old");
    EXPECT_EQ(file_names("."), std::vector<std::string>{"target.bin"});

    OutputFile output;
    ASSERT_TRUE(open_output("target.bin", output));
    discard_output(output);
    EXPECT_EQ(output.stream, nullptr);
    EXPECT_EQ(file_names("."), std::vector<std::string>{"target.bin"});
    EXPECT_FALSE(commit_output(output));
    EXPECT_EQ(read_text("target.bin"), "old");
}

// Two writers of one target at once: each has a new file of its own, and the
// one that commits last wins.
TEST(OutputFile, WritersOfOneTargetDoNotMeet)
{
    TempDir dir;
    const testing::ScopedCurrentDir in(dir.path);
    OutputFile first;
    OutputFile second;
    ASSERT_TRUE(open_output("target.bin", first));
    ASSERT_TRUE(open_output("target.bin", second));
    EXPECT_NE(first.temporary, second.temporary);
    EXPECT_TRUE(write_bytes(first.stream, "first", 5));
    EXPECT_TRUE(write_bytes(second.stream, "second", 6));
    EXPECT_TRUE(commit_output(second));
    EXPECT_TRUE(commit_output(first));
    EXPECT_EQ(read_text("target.bin"), "first");
    EXPECT_EQ(file_names("."), std::vector<std::string>{"target.bin"});
}

// A second new file for one target, as a build writes the packed form of a
// module beside its unpacked form: beside the target with the mode the
// first has, either of them may take the target's place, and the other goes
// without a trace.  Neither touches the target before it is placed.
TEST(OutputFile, ASecondNewFileBesideTheFirstMayTakeThePlaceInstead)
{
    TempDir dir;
    const testing::ScopedCurrentDir in(dir.path);
    constexpr mode_t kept_mode = 0640;
    for (const bool second_placed : {true, false}) {
        write_text("target.bin", "old");
        ASSERT_EQ(::chmod("target.bin", kept_mode), 0);
        OutputFile first;
        OutputFile second;
        ASSERT_TRUE(open_output("target.bin", first)) << first.failure;
        EXPECT_TRUE(write_bytes(first.stream, "first", 5));
        ASSERT_TRUE(finish_output(first)) << first.failure;
        EXPECT_EQ(first.stream, nullptr);
        EXPECT_EQ(read_text("target.bin"), "old") << "a finished output is not yet in place";
        ASSERT_TRUE(open_output_beside(first, second)) << second.failure;
        EXPECT_NE(second.temporary, first.temporary);
        EXPECT_EQ(fs::path(second.temporary).parent_path(),
                  fs::path(first.temporary).parent_path());
        EXPECT_TRUE(write_bytes(second.stream, "second", 6));
        ASSERT_TRUE(finish_output(second)) << second.failure;
        EXPECT_EQ(mode_of(first.temporary), kept_mode);
        EXPECT_EQ(mode_of(second.temporary), kept_mode);
        EXPECT_EQ(read_text("target.bin"), "old");
        EXPECT_TRUE(place_output(second_placed ? second : first));
        discard_output(second_placed ? first : second);
        EXPECT_EQ(read_text("target.bin"), second_placed ? "second" : "first");
        EXPECT_EQ(mode_of("target.bin"), kept_mode);
        EXPECT_EQ(file_names("."), std::vector<std::string>{"target.bin"});
    }

    // Without a file to replace, both are new files of the usual mode.
    {
        OutputFile first;
        OutputFile second;
        ASSERT_TRUE(open_output("new.bin", first)) << first.failure;
        ASSERT_TRUE(finish_output(first)) << first.failure;
        ASSERT_TRUE(open_output_beside(first, second)) << second.failure;
        ASSERT_TRUE(finish_output(second)) << second.failure;
        EXPECT_EQ(mode_of(second.temporary), 0666 & ~current_umask());
        EXPECT_FALSE(fs::exists("new.bin"));
    }
    EXPECT_EQ(file_names("."), std::vector<std::string>{"target.bin"});

    // An output that is not finished is not placed, and leaves no trace.
    OutputFile unfinished;
    ASSERT_TRUE(open_output("target.bin", unfinished)) << unfinished.failure;
    EXPECT_TRUE(write_bytes(unfinished.stream, "third", 5));
    EXPECT_FALSE(place_output(unfinished));
    EXPECT_FALSE(unfinished.failure.empty());
    EXPECT_EQ(read_text("target.bin"), "first");
    EXPECT_EQ(file_names("."), std::vector<std::string>{"target.bin"});
}

}  // namespace
}  // namespace vorska
