/*
 * Runs the command in process and checks its status, its messages and what is left on disk. The
 * writing tests work in a fresh temporary directory and mostly compare its whole listing
 * afterwards, so a leftover temporary file fails them as surely as wrong bytes do. Expected
 * contents come from golden files, with the relocated bytes patched by hand. The last test feeds
 * input at and past the size limit, including a device without an end.
 */
#include "driver/examine/examine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver/examine/options.h"
#include "module/bytes.h"
#include "module/format.h"
#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::golden_path;

using testing::examine_in_process;

// ---- Written files -------------------------------------------------------

TEST(ExamineWrite, UnpackAndRelocateWriteWholeFiles)
{
    TempDir dir;
    // The unpacked golden file serves twice: as the result expected from unpacking its packed
    // twin, and as the source of the relocated image below.
    const Bytes unpacked = testing::read_file(golden_path("three_addresses.dll"));
    const fs::path out = dir.path / "out.bin";
    const testing::InProcessRun unpack = examine_in_process(
        {"--unpack", "-o", out.string(), golden_path("three_addresses_packed.dll").string()});
    EXPECT_EQ(unpack.status, examine_sound) << unpack.err;
    EXPECT_EQ(unpack.out, "");
    EXPECT_EQ(testing::read_file(out), unpacked);

    // The same output path is used again, so this run also has to replace the longer file that the
    // first one left.
    const testing::InProcessRun relocate = examine_in_process(
        {"--relocate", "$C3", "-o", out.string(), golden_path("three_addresses.dll").string()});
    EXPECT_EQ(relocate.status, examine_sound) << relocate.err;
    // Relocating writes the code image alone: one page of 256 bytes, without what follows it in
    // the unpacked file.
    Bytes expected(unpacked.begin(), unpacked.begin() + 256);
    // The three relocated bytes take the page given, $C3. The other 253 must match the unpacked
    // file, so a byte relocated by mistake fails the comparison.
    expected[20] = expected[23] = expected[27] = 0xC3;
    EXPECT_EQ(testing::read_file(out), expected);
    // A single name in the listing shows that no temporary file was left beside the output.
    EXPECT_EQ(testing::file_names(dir.path), std::vector<std::string>{"out.bin"});
}

TEST(ExamineWrite, DamagedModuleWritesNothing)
{
    TempDir dir;
    const fs::path bad = dir.path / "bad.dll";
    // Four bytes of a header that takes ten, so reading stops at offset 4, the offset that the
    // message below names.
    testing::write_file(bad, Bytes{0x4C, 0x30, 0x23, 0x00});
    const fs::path out = dir.path / "out.bin";
    testing::write_text(out, "before");
    // Both modes must hold back: unpacking copies whatever was read and relies on the status
    // check, while relocating skips its work on an error.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-u", "-o", out.string(), bad.string()},
          std::vector<std::string>{"-r", "1", "-o", out.string(), bad.string()}}) {
        const testing::InProcessRun outcome = examine_in_process(words);
        EXPECT_EQ(outcome.status, examine_damaged);
        EXPECT_EQ(outcome.err,
                  "vorska-examine: " + bad.string() +
                      ": offset 4: file ends inside the module header (4 of 10 bytes)\n");
        // Checked in each round, since the output must be neither emptied nor replaced on the way
        // to the error.
        EXPECT_EQ(testing::read_text(out), "before");
    }
    EXPECT_EQ(testing::file_names(dir.path), (std::vector<std::string>{"bad.dll", "out.bin"}));
}

TEST(ExamineWrite, FailedWriteLeavesNoFileBehind)
{
    TempDir dir;
    // The parent directory is not there, so the failure comes when a file is to be created next to
    // the output, before any module byte is written.
    const fs::path out = dir.path / "missing" / "out.bin";
    const testing::InProcessRun outcome =
        examine_in_process({"-u", "-o", out.string(), golden_path("three_addresses.dll").string()});
    EXPECT_EQ(outcome.status, examine_damaged);
    EXPECT_EQ(outcome.err, "vorska-examine: " + out.string() +
                               ": cannot create a file beside it: No such file or directory\n");
    EXPECT_TRUE(testing::file_names(dir.path).empty());

    // A directory in the way: nothing is written into it.
    fs::create_directory(dir.path / "sub");
    const testing::InProcessRun into_directory = examine_in_process(
        {"-u", "-o", (dir.path / "sub").string(), golden_path("three_addresses.dll").string()});
    EXPECT_EQ(into_directory.status, examine_damaged);
    EXPECT_EQ(into_directory.err,
              "vorska-examine: " + (dir.path / "sub").string() + ": cannot open: Is a directory\n");
    EXPECT_EQ(testing::file_names(dir.path), std::vector<std::string>{"sub"});
    EXPECT_TRUE(fs::is_empty(dir.path / "sub"));
}

// -o writes into what it is given: standard output for "-", the file a
// link leads to (the link stays), a file with its mode, a FIFO.
TEST(ExamineWrite, OutputGoesWhereItIsSent)
{
    const std::string module = golden_path("three_addresses_packed.dll").string();
    const Bytes unpacked = testing::golden("three_addresses.dll");
    // The run's standard output is held as a string, so the bytes are turned into one to compare
    // them, zero bytes included.
    const std::string expected(unpacked.begin(), unpacked.end());

    const testing::InProcessRun to_stdout = examine_in_process({"-u", "-o", "-", module});
    EXPECT_EQ(to_stdout.status, examine_sound) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, expected);

    TempDir dir;
    testing::write_text(dir.path / "old.bin", "old");
    // Mode 0640 is set explicitly so that the check below can tell a kept mode from one given to a
    // newly created file.
    fs::permissions(dir.path / "old.bin",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The link's target is relative and is resolved from the link's own directory, so it leads to
    // the old.bin beside it.
    fs::create_symlink("old.bin", dir.path / "link.bin");
    const testing::InProcessRun through_link =
        examine_in_process({"-u", "-o", (dir.path / "link.bin").string(), module});
    EXPECT_EQ(through_link.status, examine_sound) << through_link.err;
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.bin"));
    EXPECT_EQ(testing::read_file(dir.path / "old.bin"), unpacked);
    EXPECT_EQ(fs::status(dir.path / "old.bin").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(testing::file_names(dir.path), (std::vector<std::string>{"link.bin", "old.bin"}));

    // The reader of a FIFO gets the bytes, and the FIFO stays.
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // Opening a FIFO blocks until the other end is opened too, so the reader needs its own thread
    // and has to start before the command runs.
    std::thread reader([&] { received = testing::read_text(fifo); });
    const testing::InProcessRun into_fifo = examine_in_process({"-u", "-o", fifo.string(), module});
    // Joining first makes `received` complete and free to read from this thread.
    reader.join();
    EXPECT_EQ(into_fifo.status, examine_sound) << into_fifo.err;
    EXPECT_EQ(received, expected);
    // Still a FIFO: the command wrote into it and did not put a regular file in its place.
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST(ExamineWrite, OutputThatCannotBeWrittenIsAnError)
{
    // On Linux each write to /dev/full fails with "No space left on device", which gives a write
    // error without filling a disk.
    const testing::InProcessRun full =
        examine_in_process({"-u", "-o", "/dev/full", golden_path("three_addresses.dll").string()});
    EXPECT_EQ(full.status, examine_damaged);
    EXPECT_EQ(full.err, "vorska-examine: /dev/full: cannot write: No space left on device\n");
}

// ---- Hostile input -------------------------------------------------------

// No module is longer than the packed form of 255 pages at its worst; a
// longer file is refused after reading one byte past that.
TEST(ExamineInput, FileLongerThanAnyModuleIsRefused)
{
    TempDir dir;
    const fs::path longest = dir.path / "longest.dll";
    testing::write_file(longest, Bytes(max_module_file_length, 0x4C));
    const testing::InProcessRun at_limit = examine_in_process({longest.string()});
    EXPECT_EQ(at_limit.status, examine_damaged);
    // An error about the content at offset 1 shows that the length itself was accepted: 0x4C
    // passes as the first byte but not as the second.
    EXPECT_NE(at_limit.err.find(": offset 1: not a module"), std::string::npos) << at_limit.err;

    const fs::path longer = dir.path / "longer.dll";
    testing::write_file(longer, Bytes(max_module_file_length + 1, 0x4C));
    // /dev/zero has no end, so this round finishes only because reading stops at the limit.
    for (const std::string& path : {longer.string(), std::string("/dev/zero")}) {
        const testing::InProcessRun outcome = examine_in_process({"--json", path});
        EXPECT_EQ(outcome.status, examine_damaged);
        // The number is spelled out, so a change of max_module_file_length has to be made here as
        // well.
        EXPECT_EQ(outcome.err, "vorska-examine: " + path +
                                   ": too large to be a module (more than 110152 bytes)\n");
        // Not even JSON is printed: a file that is too long is refused before anything is
        // formatted.
        EXPECT_EQ(outcome.out, "");
    }
}

}  // namespace
}  // namespace vorska
