// Writes that fail under the assembler: the zmac front end, vorska and
// vorska-check when the current directory's file system is full or a file
// may not grow.  pasmo itself does not look at the result of its writes, so
// each case here is one where an image or symbol table is cut: the front end
// must fail, vorska must fail with its earlier module untouched and the
// check must say that it could not run, never make a finding of it.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "user_contract.h"

namespace vorska::testing {
namespace {

namespace fs = std::filesystem;

std::string check_command()
{
    return shell_quote(check_binary().string());
}

// A program of 12 KiB of code with labels at its start and its end, so that
// a cut image still has a symbol table that proves its origin.
std::string long_program()
{
    return "\tORG\t#8000\n\tjr\tstart\n\tds\t14\nstart:\tld\thl,last\n\tREPT 12000\n\tdb\t1\n"
           "\tENDM\nlast:\tdw\tlast\n";
}

// ---- the front end alone, with a file size limit ---------------------------

struct FrontEndFault {
    const char* name;
    std::string source;        // written as prog.a
    unsigned long limit;       // RLIMIT_FSIZE, SIGXFSZ ignored
    const char* named_output;  // the output that the message names
};

const FrontEndFault front_end_faults[] = {
    // The image (12 KiB and more) can't be written whole, the listing can.
    {"image_cut", long_program(), 8192, "prog.bin"},
    // The image of hello (76 bytes) can, its listing (179 bytes) can't.
    {"listing_cut", example_text("hello"), 100, "prog.lst"},
};

void PrintTo(const FrontEndFault& fault, std::ostream* out)
{
    *out << fault.name;
}

class FrontEndWriteFault : public ::testing::TestWithParam<FrontEndFault> {};

// The front end fails, names what it could not write and leaves no image
// and no symbol table, not even those of an earlier assembly.
TEST_P(FrontEndWriteFault, FailsAndLeavesNoImageNorListing)
{
    const FrontEndFault& fault = GetParam();
    TempDir dir;
    write_text(dir.path / "prog.a", fault.source);
    write_text(dir.path / "prog.bin", "an earlier image");
    write_text(dir.path / "prog.lst", "an earlier table");
    const fs::path status_file = dir.path / "status";
    const std::string line = "cd " + shell_quote(dir.path.string()) + " && " +
                             shell_quote((tools_dir() / "zmac").string()) +
                             " prog.a 2>messages; echo $? >status";
    run_with_file_size_limit(fault.limit, [&line] { return std::system(line.c_str()) == 0; });
    const std::string status = read_text(status_file);
    EXPECT_NE(status, "0\n") << fault.name;
    EXPECT_TRUE(contains(read_text(dir.path / "messages"),
                         std::string("zmac: cannot write ") + fault.named_output + " whole"))
        << read_text(dir.path / "messages");
    const std::vector<std::string> left = {"messages", "prog.a", "status"};
    EXPECT_EQ(file_names(dir.path), left) << fault.name;
}

INSTANTIATE_TEST_SUITE_P(UnderALimit, FrontEndWriteFault, ::testing::ValuesIn(front_end_faults),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The same sources assemble whole without the limit: the limit is what
// cuts them.
TEST(FrontEndWriteFault, SameSourcesAssembleWithoutTheLimit)
{
    for (const FrontEndFault& fault : front_end_faults) {
        TempDir dir;
        write_text(dir.path / "prog.a", fault.source);
        const CommandResult result =
            run_in(dir.path, shell_quote((tools_dir() / "zmac").string()) + " prog.a 2>&1");
        EXPECT_EQ(result.status, 0) << fault.name << ": " << result.output;
        EXPECT_GT(fs::file_size(dir.path / "prog.bin"), 0U) << fault.name;
        EXPECT_GT(fs::file_size(dir.path / "prog.lst"), 0U) << fault.name;
    }
}

// vorska-check under the limit: its own files fit, the image does not.
// Without the front end's check the cut images agreed with each other and
// the check reported that the program relocates.
TEST(CheckWriteFault, ACutImageIsACheckThatCouldNotRun)
{
    TempDir dir;
    write_text(dir.path / "prog.a", long_program());
    const std::string line = "cd " + shell_quote(dir.path.string()) +
                             " && PATH=" + shell_quote(tools_dir().string()) + ":\"$PATH\" " +
                             check_command() + " prog.a >report 2>messages; echo $? >status";
    run_with_file_size_limit(8192, [&line] { return std::system(line.c_str()) == 0; });
    EXPECT_EQ(read_text(dir.path / "status"), std::to_string(check_not_run) + "\n");
    const std::string messages = read_text(dir.path / "messages");
    EXPECT_TRUE(contains(messages, "zmac: cannot write 2.bin whole")) << messages;
    EXPECT_TRUE(contains(messages, "vorska-check: the assembler wrote no image")) << messages;
    EXPECT_EQ(read_text(dir.path / "report"), "");
    const std::vector<std::string> left = {"messages", "prog.a", "report", "status"};
    EXPECT_EQ(file_names(dir.path), left);
}

// ---- a real full file system ------------------------------------------------

// A tmpfs of `size` mounted at a fresh directory, unmounted when the object
// goes; `mounted` false when this process may not mount one.
struct SmallFileSystem {
    explicit SmallFileSystem(const std::string& size)
    {
        const std::string options = "size=" + size;
        mounted = ::geteuid() == 0 &&
                  ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (mounted) {
            ::umount2(dir.path.c_str(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    TempDir dir;
    bool mounted = false;
};

struct FullDisk {
    const char* name;
    const char* program;  // an example
    const char* size;     // of the tmpfs that is the current directory
    std::size_t fill;     // bytes of a file written there first
};

// Each fill runs the file system out of room at another write of the
// assembler: the images, the listings, the variants.
const FullDisk full_disks[] = {
    {"hello_44k", "hello", "64k", 44 * 1024},      {"hello_48k", "hello", "64k", 48 * 1024},
    {"hello_52k", "hello", "64k", 52 * 1024},      {"monitor_20k", "monitor", "160k", 20 * 1024},
    {"monitor_40k", "monitor", "160k", 40 * 1024},
};

void PrintTo(const FullDisk& disk, std::ostream* out)
{
    *out << disk.name;
}

class FullDiskTest : public ::testing::TestWithParam<FullDisk> {};

// The source and its module lie on a roomy file system, the current
// directory on a full one.  vorska fails and leaves the earlier module as it
// was; vorska-check could not run (status 2) and leaves nothing behind.
TEST_P(FullDiskTest, NeitherAModuleNorAFindingFromCutImages)
{
    const FullDisk& disk = GetParam();
    SmallFileSystem work(disk.size);
    if (!work.mounted) {
        GTEST_SKIP() << "mounting a tmpfs needs root; the write faults under a file size "
                        "limit show the same without it";
    }
    TempDir source_dir;
    const std::string source = std::string(disk.program) + ".a";
    const std::string module = std::string(disk.program) + ".dll";
    write_text(source_dir.path / source, example_text(disk.program));
    ASSERT_EQ(run_in(source_dir.path,
                     shell_quote(vorska_binary().string()) + " " + source + " >/dev/null",
                     tools_dir().string())
                  .status,
              complete_build);
    const Bytes earlier = read_file(source_dir.path / module);
    write_file(work.dir.path / "fill", Bytes(disk.fill, 0));
    const std::string source_path = shell_quote((source_dir.path / source).string());

    const CommandResult build =
        run_in(work.dir.path, shell_quote(vorska_binary().string()) + " " + source_path + " 2>&1",
               tools_dir().string());
    EXPECT_EQ(build.status, failed_build) << build.output;
    EXPECT_FALSE(contains(build.output, ok_text)) << build.output;
    EXPECT_EQ(read_file(source_dir.path / module), earlier);
    // A failed build leaves its work files for a look; they go before the
    // check, which is to leave nothing of its own.
    for (const char* name : work_file_names) {
        fs::remove(work.dir.path / name);
    }
    const TempDir outside;
    const CommandResult check = run_in(
        work.dir.path,
        check_command() + " " + source_path + " 2>" + shell_quote((outside.path / "err").string()),
        tools_dir().string());
    const std::string messages = read_text(outside.path / "err");
    EXPECT_EQ(check.status, check_not_run) << check.output << messages;
    EXPECT_EQ(check.output, "") << messages;
    EXPECT_TRUE(contains(messages, "vorska-check: ")) << messages;
    EXPECT_EQ(file_names(work.dir.path), std::vector<std::string>{"fill"}) << messages;
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, FullDiskTest, ::testing::ValuesIn(full_disks),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vorska::testing
