// The zmac front end as its callers run it: the built program in real
// directories, over the real pasmo; a stand-in assembler only where pasmo
// can't show the fault (an assembler that is killed, never stops writing, or
// is still running when a signal comes).
#include "tools/zmac/front_end.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "system/end_by_signal.h"
#include "test_support.h"

extern char** environ;

namespace vorska::zmac {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::contains;
using testing::example_text;
using testing::file_names;
using testing::read_file;
using testing::read_text;
using testing::run_in;
using testing::shell_quote;
using testing::TempDir;
using testing::tools_dir;
using testing::write_script;
using testing::write_text;

constexpr auto mark_deadline = std::chrono::seconds(20);
constexpr auto poll_interval = std::chrono::milliseconds(10);

std::string zmac_binary()
{
    return shell_quote((tools_dir() / "zmac").string());
}

// ---- over the real pasmo ----------------------------------------------------

struct RealRun {
    const char* name;
    const char* arguments;  // after "zmac", as the shell reads them
    const char* before;     // shell commands run first in the directory
    int status;
    std::vector<std::string> left;  // the directory's files afterwards
    const char* message;            // what standard error holds, in part
};

// The directory holds hello's source as prog.a, "-prog.a" and "my.prog.a",
// and an earlier prog.bin and prog.lst.
const RealRun real_runs[] = {
    {"assembles",
     "prog.a",
     "",
     0,
     {"-prog.a", "err", "my.prog.a", "prog.a", "prog.bin", "prog.lst"},
     ""},
    {"no_argument",
     "",
     "",
     usage_status,
     {"-prog.a", "err", "my.prog.a", "prog.a", "prog.bin", "prog.lst"},
     usage_line},
    {"two_arguments",
     "prog.a prog.a",
     "",
     usage_status,
     {"-prog.a", "err", "my.prog.a", "prog.a", "prog.bin", "prog.lst"},
     usage_line},
    // pasmo's own message and status pass through; the earlier outputs go.
    {"does_not_assemble",
     "prog.a",
     "printf '\\tfoo bar\\n' >prog.a",
     1,
     {"-prog.a", "err", "my.prog.a", "prog.a"},
     "ERROR"},
    {"no_pasmo",
     "prog.a",
     "PATH=/nonexistent",
     assembler_not_found_status,
     {"-prog.a", "err", "my.prog.a", "prog.a"},
     "zmac: cannot run pasmo: No such file or directory\n"},
    // A pasmo that can't be run is passed over on PATH, as the shell does;
    // with none other, the front end says why.
    {"unrunnable_pasmo_passed_over",
     "prog.a",
     "mkdir nox && : >nox/pasmo && PATH=$PWD/nox:$PATH",
     0,
     {"-prog.a", "err", "my.prog.a", "nox", "prog.a", "prog.bin", "prog.lst"},
     ""},
    {"only_an_unrunnable_pasmo",
     "prog.a",
     "mkdir nox && : >nox/pasmo && PATH=/nonexistent:$PWD/nox",
     assembler_not_run_status,
     {"-prog.a", "err", "my.prog.a", "nox", "prog.a"},
     "zmac: cannot run pasmo: Permission denied\n"},
    // A name that pasmo would take for an option.
    {"leading_dash",
     "-prog.a",
     "rm prog.bin prog.lst",
     0,
     {"-prog.a", "-prog.bin", "-prog.lst", "err", "my.prog.a", "prog.a"},
     ""},
    {"cut_at_the_last_dot",
     "my.prog.a",
     "rm prog.bin prog.lst",
     0,
     {"-prog.a", "err", "my.prog.a", "my.prog.bin", "my.prog.lst", "prog.a"},
     ""},
    // An image that is a directory can't be removed: nothing is assembled.
    {"image_is_a_directory",
     "prog.a",
     "rm prog.bin && mkdir prog.bin",
     write_failure_status,
     {"-prog.a", "err", "my.prog.a", "prog.a", "prog.bin"},
     "zmac: cannot remove the earlier prog.bin: Is a directory; no image and no symbol table are "
     "left\n"},
};

void PrintTo(const RealRun& run, std::ostream* out)
{
    *out << run.name;
}

class ZmacRealRun : public ::testing::TestWithParam<RealRun> {};

TEST_P(ZmacRealRun, WritesBothOutputsOrNeither)
{
    const RealRun& run = GetParam();
    TempDir dir;
    for (const char* name : {"prog.a", "-prog.a", "my.prog.a"}) {
        write_text(dir.path / name, example_text("hello"));
    }
    write_text(dir.path / "prog.bin", "an earlier image");
    write_text(dir.path / "prog.lst", "an earlier table");
    const std::string line = std::string(run.before) + (run.before[0] != '\0' ? "; " : "") +
                             zmac_binary() + " " + run.arguments + " 2>err";
    const CommandResult result = run_in(dir.path, line);
    EXPECT_EQ(result.status, run.status) << read_text(dir.path / "err");
    EXPECT_EQ(file_names(dir.path), run.left);
    const std::string messages = read_text(dir.path / "err");
    if (run.message[0] == '\0') {
        EXPECT_EQ(messages, "");
    } else {
        EXPECT_TRUE(contains(messages, run.message)) << messages;
    }
    if (run.status == 0) {
        // The outputs are pasmo's own for the same source.
        std::string base = run.arguments;
        base = base.substr(0, base.find(' '));
        base = base.substr(0, base.rfind('.'));
        ASSERT_EQ(run_in(dir.path, "pasmo --bin prog.a ref.bin ref.lst").status, 0);
        EXPECT_EQ(read_file(dir.path / (base + ".bin")), read_file(dir.path / "ref.bin"));
        EXPECT_EQ(read_file(dir.path / (base + ".lst")), read_file(dir.path / "ref.lst"));
        EXPECT_GT(fs::file_size(dir.path / "ref.bin"), 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(Pasmo, ZmacRealRun, ::testing::ValuesIn(real_runs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// An image that is a symbolic link: the link is replaced, the file it
// points to is left as it was.
TEST(ZmacOutputs, ALinkInTheWayIsReplacedNotWrittenThrough)
{
    TempDir dir;
    write_text(dir.path / "prog.a", example_text("hello"));
    write_text(dir.path / "keep", "a user's file");
    fs::create_symlink("keep", dir.path / "prog.bin");
    fs::create_symlink("keep", dir.path / "prog.lst.part");
    const CommandResult result = run_in(dir.path, zmac_binary() + " prog.a 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(read_text(dir.path / "keep"), "a user's file");
    EXPECT_FALSE(fs::is_symlink(dir.path / "prog.bin"));
    EXPECT_EQ(fs::file_size(dir.path / "prog.bin"), 78U);
    const std::vector<std::string> left = {"keep", "prog.a", "prog.bin", "prog.lst"};
    EXPECT_EQ(file_names(dir.path), left);
}

// A name longer than the file system takes is named whole in the message,
// however long: up to a name component's limit and past the longest path.
TEST(ZmacOutputs, ANameTooLongIsNamedWholeInTheMessage)
{
    for (const std::size_t length : {300, 5000}) {
        TempDir dir;
        write_text(dir.path / "prog.a", "");
        const std::string base(length, 'x');
        const CommandResult result = run_in(dir.path, zmac_binary() + " " + base + ".a 2>err");
        EXPECT_EQ(result.status, write_failure_status) << length;
        EXPECT_EQ(read_text(dir.path / "err"), "zmac: cannot remove the earlier " + base +
                                                   ".bin: File name too long; no image and no "
                                                   "symbol table are left\n")
            << length;
        const std::vector<std::string> left = {"err", "prog.a"};
        EXPECT_EQ(file_names(dir.path), left) << length;
    }
}

// ---- over a stand-in assembler ----------------------------------------------

// A directory with a `pasmo` that runs `body` (it is given "--bin SOURCE
// IMAGE LISTING") and may write its process id and group to `mark`.
struct StandIn {
    explicit StandIn(const std::string& body) { write_script(bin.path, "pasmo", body); }
    TempDir bin;
    fs::path mark = bin.path / "mark";
    fs::path release = bin.path / "release";

    // The line that marks the stand-in's process id and group, written
    // whole under a hidden name, then renamed.
    std::string marking() const
    {
        const std::string hidden = shell_quote((bin.path / ".mark").string());
        return "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" >" + hidden + " && mv " + hidden + " " +
               shell_quote(mark.string()) + "\n";
    }
    // The lines that wait until the test lets the stand-in go (or 30 s).
    std::string holding() const
    {
        return "waited=0\nwhile [ ! -e " + shell_quote(release.string()) +
               " ] && [ $waited -lt 3000 ]; do sleep 0.01; waited=$((waited + 1)); done\n";
    }
    // The stand-in's process id and group, once marked; {-1, -1} at the
    // deadline.
    std::pair<pid_t, pid_t> wait_for_mark() const
    {
        const auto deadline = std::chrono::steady_clock::now() + mark_deadline;
        while (!fs::exists(mark)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return {-1, -1};
            }
            std::this_thread::sleep_for(poll_interval);
        }
        const std::string text = read_text(mark);
        const std::size_t blank = text.find(' ');
        return {static_cast<pid_t>(std::atol(text.c_str())),
                static_cast<pid_t>(std::atol(text.c_str() + blank + 1))};
    }
};

bool process_is_gone(pid_t pid)
{
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// The outcome of an assembler that ends by a signal is no output at all,
// whole as they are.
TEST(ZmacStandIn, AnAssemblerEndedByASignalLeavesNoOutputs)
{
    const StandIn stand_in("printf x >\"$3\"; printf 'x EQU 0\\n' >\"$4\"; kill -s USR1 $$\n");
    TempDir dir;
    write_text(dir.path / "prog.a", "");
    const CommandResult result =
        run_in(dir.path, zmac_binary() + " prog.a 2>&1", stand_in.bin.path.string());
    EXPECT_EQ(result.status, signal_status_base + SIGUSR1) << result.output;
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(file_names(dir.path), std::vector<std::string>{"prog.a"});
}

// Started without standard input and output, the front end gives no pipe
// their numbers: what the assembler prints stays out of the image.
TEST(ZmacStandIn, ClosedStandardStreamsStayOutOfTheOutputs)
{
    const StandIn stand_in("echo noise\nprintf image >\"$3\"; printf 'x EQU 0\\n' >\"$4\"\n");
    TempDir dir;
    write_text(dir.path / "prog.a", "");
    const CommandResult result =
        run_in(dir.path, zmac_binary() + " prog.a 2>&1 <&- >&-", stand_in.bin.path.string());
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(read_text(dir.path / "prog.bin"), "image");
    EXPECT_EQ(read_text(dir.path / "prog.lst"), "x EQU 0\n");
}

// An image without end under a file size limit: the failed write ends the
// copying, the assembler ends when its pipe is closed (SIGPIPE), and the
// front end names the image.  A front end that kept reading would never end
// (timeout ends it after 60 s).
TEST(ZmacStandIn, AnEndlessImageUnderALimitEndsTheAssembler)
{
    const TempDir pid_dir;
    const StandIn endless("echo $$ >" + shell_quote((pid_dir.path / "pid").string()) +
                          "\nexec cat /dev/zero >\"$3\"\n");
    TempDir dir;
    write_text(dir.path / "prog.a", "");
    const std::string line = "cd " + shell_quote(dir.path.string()) +
                             " && PATH=" + shell_quote(endless.bin.path.string()) +
                             ":\"$PATH\" timeout -s KILL 60 " + zmac_binary() +
                             " prog.a 2>messages; echo $? >status";
    testing::run_with_file_size_limit(65536, [&line] { return std::system(line.c_str()) == 0; });
    EXPECT_EQ(read_text(dir.path / "status"), std::to_string(write_failure_status) + "\n");
    const std::string messages = read_text(dir.path / "messages");
    EXPECT_TRUE(contains(messages,
                         "zmac: cannot write prog.bin whole: File too large; no image "
                         "and no symbol table are left\n"))
        << messages;
    const std::vector<std::string> left = {"messages", "prog.a", "status"};
    EXPECT_EQ(file_names(dir.path), left);
    const pid_t assembler = static_cast<pid_t>(std::atol(read_text(pid_dir.path / "pid").c_str()));
    ASSERT_GT(assembler, 0);
    EXPECT_TRUE(process_is_gone(assembler));
}

// A stand-in that writes the start of its image, marks itself, waits to be
// let go, then writes the rest and its symbol table.
std::string held_assembly(const StandIn& stand_in)
{
    return "printf part >\"$3\"\n" + stand_in.marking() + stand_in.holding() +
           "printf rest >>\"$3\"\nprintf 'x EQU 0\\n' >\"$4\"\n";
}

// Starts the front end on prog.a in `dir` with `stand_in` first on PATH and
// its messages thrown away (and no core file, which SIGQUIT would leave),
// HUP, INT, QUIT, TERM and TSTP at their default actions but `ignored`
// ignored from the start, in a process group of its own when `own_group`.
// The process id, or -1.
pid_t start_zmac(const fs::path& dir, const StandIn& stand_in, int ignored, bool own_group)
{
    const std::string line = "ulimit -c 0; cd " + shell_quote(dir.string()) +
                             " && PATH=" + shell_quote(stand_in.bin.path.string()) +
                             ":\"$PATH\" exec " + zmac_binary() + " prog.a 2>/dev/null";
    const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP}) {
        if (signal != ignored) {
            sigaddset(&defaults, signal);
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous {};
    if (ignored != 0) {
        sigaction(ignored, &ignore, &previous);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes,
        static_cast<short>(POSIX_SPAWN_SETSIGDEF | (own_group ? POSIX_SPAWN_SETPGROUP : 0)));
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, "/bin/sh", nullptr, &attributes, const_cast<char* const*>(argv), environ);
    if (ignored != 0) {
        sigaction(ignored, &previous, nullptr);
    }
    posix_spawnattr_destroy(&attributes);
    return error == 0 ? pid : -1;
}

class ZmacInterrupted : public ::testing::TestWithParam<int> {};

// Ended by the signal while the assembler runs: the assembler is gone, no
// file of the run is left (not the start of the image either), and the
// front end ends by that signal.
TEST_P(ZmacInterrupted, EndsTheAssemblerLeavesNothingAndEndsByTheSignal)
{
    const int signal = GetParam();
    const StandIn stand_in("");
    write_script(stand_in.bin.path, "pasmo", held_assembly(stand_in));
    TempDir dir;
    write_text(dir.path / "prog.a", "");
    write_text(dir.path / "prog.bin", "an earlier image");
    const pid_t pid = start_zmac(dir.path, stand_in, 0, false);
    ASSERT_NE(pid, -1);
    const auto [assembler, group] = stand_in.wait_for_mark();
    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_GT(assembler, 0) << "the stand-in assembler did not start";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_TRUE(process_is_gone(assembler));
    EXPECT_EQ(file_names(dir.path), std::vector<std::string>{"prog.a"});
}

INSTANTIATE_TEST_SUITE_P(Signals, ZmacInterrupted,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM),
                         [](const auto& param_info) {
                             return std::string(sigabbrev_np(param_info.param));
                         });

// SIGHUP ignored from the start (nohup) stays ignored: the run goes on and
// puts both outputs in place.
TEST(ZmacInterrupted, AHangupIgnoredFromTheStartStaysIgnored)
{
    const StandIn stand_in("");
    write_script(stand_in.bin.path, "pasmo", held_assembly(stand_in));
    TempDir dir;
    write_text(dir.path / "prog.a", "");
    const pid_t pid = start_zmac(dir.path, stand_in, SIGHUP, false);
    ASSERT_NE(pid, -1);
    const bool started = stand_in.wait_for_mark().first > 0;
    ::kill(pid, SIGHUP);
    write_text(stand_in.release, "");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started) << "the stand-in assembler did not start";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_text(dir.path / "prog.bin"), "partrest");
    EXPECT_EQ(read_text(dir.path / "prog.lst"), "x EQU 0\n");
}

// Job control: the assembler runs in the caller's process group (the front
// end makes none), so that Ctrl-Z stops both and fg lets both go on; the
// run then ends as it would have without the stop.
TEST(ZmacJobControl, StopsAndGoesOnWithTheCallersGroup)
{
    const StandIn stand_in("");
    write_script(stand_in.bin.path, "pasmo", held_assembly(stand_in));
    TempDir dir;
    write_text(dir.path / "prog.a", "");
    const pid_t pid = start_zmac(dir.path, stand_in, 0, true);
    ASSERT_NE(pid, -1);
    const auto [assembler, group] = stand_in.wait_for_mark();
    bool stopped = false;
    if (assembler > 0) {
        ::kill(-pid, SIGTSTP);
        int status = 0;
        stopped = ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
        ::kill(-pid, SIGCONT);
    }
    write_text(stand_in.release, "");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_GT(assembler, 0) << "the stand-in assembler did not start";
    EXPECT_EQ(group, pid) << "the assembler ran in a process group of its own";
    EXPECT_TRUE(stopped) << "Ctrl-Z did not stop the front end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_text(dir.path / "prog.bin"), "partrest");
    EXPECT_EQ(read_text(dir.path / "prog.lst"), "x EQU 0\n");
}

}  // namespace
}  // namespace vorska::zmac
