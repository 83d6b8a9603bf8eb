// Runs ended by a signal while their assemblers run: the real vorska and
// vorska-check over a front end that holds some assemblies back (it marks
// its process group, then sleeps before the real zmac), so that the signal
// lands while they run.  A run ended by SIGHUP, SIGINT or SIGTERM ends by
// that signal, leaves no file but the user's and no process of its
// assemblers, and a run right after it finds the directory free.
#include <fcntl.h>
#include <signal.h>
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

#include "test_support.h"
#include "user_contract.h"

namespace vorska::testing {
namespace {

namespace fs = std::filesystem;

// How long a held-back assembly waits to be let go, in polls of
// `poll_seconds`: 30 s, far longer than any test waits.
constexpr const char* poll_seconds = "0.05";
constexpr const char* held_back_polls = "600";
// The longest wait for the held-back assemblies to start.
constexpr auto start_deadline = std::chrono::seconds(20);
constexpr auto poll_interval = std::chrono::milliseconds(10);

// A directory with a `zmac` that marks the process group of each
// assembly of a variant matching `held_back` in `marks` (written whole
// under a hidden name, then renamed), then waits until it is let go (or 30
// s) before the real front end runs.
struct HoldingFrontEnd {
    HoldingFrontEnd(const std::string& held_back)
    {
        fs::create_directory(marks);
        const std::string quoted_marks = shell_quote(marks.string());
        write_script(
            bin.path, "zmac",
            "#!/bin/sh\ncase \"$1\" in\n" + held_back + ")\n    cut -d' ' -f5 /proc/$$/stat >" +
                quoted_marks + "/.\"$1\"\n    mv " + quoted_marks + "/.\"$1\" " + quoted_marks +
                "/\"$1\"\n    waited=0\n    while [ ! -e " + shell_quote(release.string()) +
                " ] && [ $waited -lt " + held_back_polls + " ]; do\n        sleep " + poll_seconds +
                "\n        waited=$((waited + 1))\n    done;;\nesac\nexec " +
                shell_quote((tools_dir() / "zmac").string()) + " \"$1\"\n");
    }
    TempDir bin;
    fs::path marks = bin.path / "marks";
    fs::path release = bin.path / "release";

    // Lets every held assembly go on to the real front end.
    void let_go() const { write_text(release, ""); }

    // The process groups marked so far.
    std::vector<pid_t> groups() const
    {
        std::vector<pid_t> found;
        for (const std::string& name : file_names(marks)) {
            if (name.front() == '.') {
                continue;  // not written whole yet
            }
            found.push_back(static_cast<pid_t>(std::atol(read_text(marks / name).c_str())));
        }
        return found;
    }
};

// Starts `words` in `dir` with `front_end` first on PATH, its output and
// messages in the files `out` and `err`; the process id.
pid_t start(const fs::path& dir, const std::vector<std::string>& words, const fs::path& front_end,
            const fs::path& out, const fs::path& err, int ignored = 0)
{
    testing::ChildStart start;
    start.words = words;
    start.dir = dir;
    const char* path = std::getenv("PATH");
    start.path = front_end.string() + ":" + (path != nullptr ? path : "");
    start.output_file = out;
    start.errors_file = err;
    // The signals sent start at their default actions, whatever this
    // process inherited (a shell without job control ignores SIGINT for what
    // it starts in the background); `ignored` is ignored from the start, as
    // nohup leaves SIGHUP.
    start.signal_defaults = true;
    start.ignored_signal = ignored;
    return testing::start_child(start);
}

// Waits until `front_end` has marked `count` groups; false at the deadline.
bool wait_for_marks(const HoldingFrontEnd& front_end, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + start_deadline;
    while (front_end.groups().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    return true;
}

bool group_is_gone(pid_t group)
{
    return ::kill(-group, 0) == -1 && errno == ESRCH;
}

std::string last_line(const std::string& text)
{
    const std::size_t end = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
    const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

struct Interruption {
    const char* name;
    bool check;  // vorska-check -j 4 -a, else vorska
    int signal;
};

const Interruption interruptions[] = {
    {"check_SIGTERM", true, SIGTERM}, {"check_SIGINT", true, SIGINT},
    {"check_SIGHUP", true, SIGHUP},   {"build_SIGTERM", false, SIGTERM},
    {"build_SIGINT", false, SIGINT},  {"build_SIGHUP", false, SIGHUP},
};

void PrintTo(const Interruption& interruption, std::ostream* out)
{
    *out << interruption.name;
}

class InterruptedRun : public ::testing::TestWithParam<Interruption> {};

TEST_P(InterruptedRun, EndsByTheSignalAndLeavesNothing)
{
    const Interruption& c = GetParam();
    TempDir dir;
    const TempDir outside;
    fs::copy_file(source_dir() / "examples" / "hello" / "hello.a", dir.path / "hello.a");
    // The build is held in its first assembly; the check in four pages at
    // once, after its build assemblies.
    HoldingFrontEnd front_end(c.check ? "vorska-check-*" : "2.a");
    std::vector<std::string> words;
    std::size_t held = 1;
    Bytes earlier;
    if (c.check) {
        words = {check_binary().string(), "-j", "4", "-a", "hello.a"};
        held = 4;
    } else {
        ASSERT_EQ(run_in(dir.path, shell_quote(vorska_binary().string()) + " hello.a >/dev/null",
                         tools_dir().string())
                      .status,
                  complete_build);
        earlier = read_file(dir.path / "hello.dll");
        words = {vorska_binary().string(), "hello.a"};
    }
    const pid_t pid =
        start(dir.path, words, front_end.bin.path, outside.path / "out", outside.path / "err");
    ASSERT_NE(pid, -1);
    const bool started = wait_for_marks(front_end, held);
    ::kill(pid, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started) << "the held-back assemblies did not start";

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    for (const pid_t group : front_end.groups()) {
        EXPECT_NE(group, ::getpgrp()) << "an assembly ran in the process group of the test";
        EXPECT_TRUE(group_is_gone(group)) << "a process of group " << group << " is left";
    }
    EXPECT_TRUE(directory_lock_is_free(dir.path));
    std::vector<std::string> left = {"hello.a"};
    if (c.check) {
        EXPECT_EQ(last_line(read_text(outside.path / "err")),
                  std::string("vorska-check: interrupted by ") +
                      (c.signal == SIGTERM  ? "SIGTERM"
                       : c.signal == SIGINT ? "SIGINT"
                                            : "SIGHUP") +
                      "\n");
    } else {
        left.push_back("hello.dll");
        EXPECT_EQ(read_file(dir.path / "hello.dll"), earlier);
    }
    EXPECT_EQ(file_names(dir.path), left);

    // The next run in the directory goes at once and as usual.
    if (c.check) {
        const CommandResult next = run_in(
            dir.path, shell_quote(check_binary().string()) + " hello.a", tools_dir().string());
        EXPECT_EQ(next.status, check_passed) << next.output;
    } else {
        const CommandResult next = run_in(
            dir.path, shell_quote(vorska_binary().string()) + " hello.a", tools_dir().string());
        EXPECT_EQ(next.status, complete_build) << next.output;
        EXPECT_EQ(read_file(dir.path / "hello.dll"), earlier);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRun, ::testing::ValuesIn(interruptions),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A signal ignored from the start: SIGHUP under nohup stays ignored, and
// the run ends as a run alone does; SIGINT, which a shell without job
// control ignores for whatever it starts in the background, still ends the
// run cleanly and by that signal.
TEST(InterruptedRun, OnlyAHangupIgnoredFromTheStartStaysIgnored)
{
    for (const bool check : {true, false}) {
        for (const int signal : {SIGHUP, SIGINT}) {
            const std::string where =
                std::string(check ? "check " : "build ") + (signal == SIGHUP ? "SIGHUP" : "SIGINT");
            TempDir dir;
            const TempDir outside;
            fs::copy_file(source_dir() / "examples" / "hello" / "hello.a", dir.path / "hello.a");
            HoldingFrontEnd front_end(check ? "vorska-check-*" : "2.a");
            const std::vector<std::string> words =
                check ? std::vector<std::string>{check_binary().string(), "hello.a"}
                      : std::vector<std::string>{vorska_binary().string(), "hello.a"};
            const pid_t pid = start(dir.path, words, front_end.bin.path, outside.path / "out",
                                    outside.path / "err", signal);
            ASSERT_NE(pid, -1) << where;
            const bool started = wait_for_marks(front_end, 1);
            ::kill(pid, signal);
            front_end.let_go();
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid) << where;
            ASSERT_TRUE(started) << where << ": the held-back assembly did not start";
            std::vector<std::string> left = {"hello.a"};
            if (signal == SIGHUP) {
                EXPECT_TRUE(WIFEXITED(status)) << where << " " << status;
                EXPECT_EQ(WEXITSTATUS(status), check ? check_passed : complete_build)
                    << where << read_text(outside.path / "err");
                if (!check) {
                    left.push_back("hello.dll");
                }
            } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
                    << where << " " << status;
            }
            EXPECT_EQ(file_names(dir.path), left) << where;
        }
    }
}

// SIGKILL can't be caught: the killed check leaves its private copy of the
// source and the build's work files.  Whatever the process ids of later
// runs (in a container they repeat), no leftover is in the way of a later
// check, and the check does not touch it.
TEST(InterruptedRun, LeftoversOfAKilledCheckBlockNoLaterCheck)
{
    TempDir dir;
    const TempDir outside;
    fs::copy_file(source_dir() / "examples" / "hello" / "hello.a", dir.path / "hello.a");
    HoldingFrontEnd front_end("vorska-check-*");
    const pid_t pid = start(dir.path, {check_binary().string(), "-j", "2", "hello.a"},
                            front_end.bin.path, outside.path / "out", outside.path / "err");
    ASSERT_NE(pid, -1);
    const bool started = wait_for_marks(front_end, 2);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started);
    // The held-back assemblies hold the directory until they end; they are
    // ended here, as they would end by themselves.
    for (const pid_t group : front_end.groups()) {
        if (group <= 1 || group == ::getpgrp()) {
            ADD_FAILURE() << "an assembly ran in the process group of the test";
            continue;
        }
        ::kill(-group, SIGKILL);
    }
    const auto deadline = std::chrono::steady_clock::now() + start_deadline;
    while (!directory_lock_is_free(dir.path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(poll_interval);
    }
    std::vector<std::string> leftovers;
    for (const std::string& name : file_names(dir.path)) {
        if (name != "hello.a") {
            leftovers.push_back(name);
        }
    }
    ASSERT_FALSE(leftovers.empty()) << "a killed check leaves its copy of the source";
    std::vector<Bytes> contents;
    for (const std::string& name : leftovers) {
        contents.push_back(read_file(dir.path / name));
    }
    for (int run = 0; run < 3; ++run) {
        const CommandResult next = run_in(
            dir.path, shell_quote(check_binary().string()) + " hello.a 2>&1", tools_dir().string());
        EXPECT_EQ(next.status, check_passed) << next.output;
    }
    // The page files of the killed run are gone with the build's work files
    // the later runs wrote over; its copy of the source is left as it was.
    for (std::size_t i = 0; i < leftovers.size(); ++i) {
        const fs::path path = dir.path / leftovers[i];
        if (leftovers[i].size() > 4 && leftovers[i].substr(leftovers[i].size() - 4) == ".src") {
            EXPECT_EQ(read_file(path), contents[i]) << leftovers[i];
        }
    }
}

// In a PID namespace the process ids repeat from run to run, as in a
// container: a check killed there leaves the files of its id, and the next
// check there has the same id.  Its names are its own all the same.
TEST(InterruptedRun, LeftoversOfAKilledCheckBlockNoCheckWithTheSameProcessId)
{
    if (::geteuid() != 0 || run_in(fs::current_path(), "unshare -pf true 2>&1").status != 0) {
        GTEST_SKIP() << "a PID namespace (unshare -pf) needs root; "
                        "LeftoversOfAKilledCheckBlockNoLaterCheck shows the rest";
    }
    TempDir dir;
    fs::copy_file(source_dir() / "examples" / "hello" / "hello.a", dir.path / "hello.a");
    HoldingFrontEnd front_end("vorska-check-*");
    // The check is killed once one of its assemblies is held back (20 s at
    // most); its assemblies end with the namespace.
    const std::string in_namespace = "unshare -pf sh -c ";
    run_in(dir.path,
           in_namespace + shell_quote(shell_quote(check_binary().string()) +
                                      " hello.a >/dev/null 2>&1 & check=$!; n=0; "
                                      "while [ -z \"$(ls " +
                                      shell_quote(front_end.marks.string()) +
                                      ")\" ] && [ $n -lt 2000 ]; do sleep 0.01; n=$((n+1)); done; "
                                      "kill -KILL $check"),
           front_end.bin.path.string());
    ASSERT_FALSE(front_end.groups().empty()) << "the killed check did not reach its pages";
    ASSERT_GT(file_names(dir.path).size(), 1U) << "a killed check leaves its files";
    for (int run = 0; run < 2; ++run) {
        const CommandResult next = run_in(
            dir.path,
            in_namespace +
                shell_quote("timeout 60 " + shell_quote(check_binary().string()) + " hello.a 2>&1"),
            tools_dir().string());
        EXPECT_EQ(next.status, check_passed) << next.output;
    }
}

}  // namespace
}  // namespace vorska::testing
