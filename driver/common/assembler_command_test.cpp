/*
 * Starts real shell commands through start_command and judges them by exit status and by the files
 * they leave in a fresh directory. One test covers working directory, environment, captured
 * streams and exit code, the other the SIGXFSZ action a command begins with. Both wait for the
 * command before reading its files, since the text is complete only then.
 */
#include "driver/common/assembler_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/common/interruption.h"
#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCurrentDir;
using testing::TempDir;

TEST(Command, RunsInTheCurrentDirectoryWithBothStreamsCaptured)
{
    TempDir dir;
    ScopedCurrentDir here(dir.path);
    const int output = ::open("messages", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_NE(output, -1);
    std::vector<std::string> environment = testing::inherited_environment();
    environment.push_back("VORSKA_PROBE=given");
    // Both streams go to one open file and share its offset, which keeps "out", "err" and "given"
    // in the order written.
    const pid_t pid = start_command(
        "echo out; echo err >&2; echo \"$VORSKA_PROBE\"; pwd >where; exit 3", output, environment);
    ::close(output);
    ASSERT_NE(pid, -1);
    const int status = wait_for_command(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(testing::read_text(dir.path / "messages"), "out\nerr\ngiven\n");
    EXPECT_EQ(fs::path(testing::read_text(dir.path / "where").substr(0, dir.path.string().size())),
              dir.path);
    EXPECT_EQ(wait_for_command(pid), -1);  // reaped once
}

// True when the command started now ignores SIGXFSZ, as its SigIgn mask in
// /proc tells.
bool command_ignores_file_size_signal()
{
    TempDir dir;
    ScopedCurrentDir here(dir.path);
    // The shell expands $$ to its own process id, so grep reads the mask of the command started.
    const pid_t pid = start_command("grep '^SigIgn:' /proc/$$/status >mask", shared_output,
                                    testing::inherited_environment());
    EXPECT_NE(pid, -1);
    wait_for_command(pid);
    const std::string line = testing::read_text(dir.path / "mask");
    EXPECT_EQ(line.rfind("SigIgn:", 0), 0U) << line;
    const unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    // Signal n is bit n - 1 of the mask: with SIGXFSZ at 25, as on x86 Linux, a mask of 1000000
    // hex shifted right by 24 gives 1.
    return (mask >> (SIGXFSZ - 1) & 1) != 0;
}

// The commands of a run ignoring SIGXFSZ for its own writes get the action
// the run was given: the default, or SIG_IGN when that was inherited.
TEST(Command, GetsTheFileSizeSignalAsTheRunInheritedIt)
{
    struct sigaction original {};
    ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &original), 0);
    for (const bool inherited_ignored : {false, true}) {
        ::signal(SIGXFSZ, inherited_ignored ? SIG_IGN : SIG_DFL);
        fail_writes_past_file_size_limit();
        struct sigaction now {};
        ::sigaction(SIGXFSZ, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
        EXPECT_EQ(command_ignores_file_size_signal(), inherited_ignored);
    }
    ::sigaction(SIGXFSZ, &original, nullptr);
    // Called with the original action back in place, so that later commands get that one and not
    // the last round's SIG_IGN; it leaves SIGXFSZ ignored here, hence the second restore.
    fail_writes_past_file_size_limit();
    ::sigaction(SIGXFSZ, &original, nullptr);
}

}  // namespace
}  // namespace vorska
