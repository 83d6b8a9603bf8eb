#include "driver/common/assembler_command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace vorska
