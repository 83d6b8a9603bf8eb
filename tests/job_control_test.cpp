// vorska as a foreground job of a terminal: the test is the shell.  A
// session leader of its own opens a pseudo-terminal as its controlling
// terminal, starts vorska as a job in a group of its own in the terminal's
// foreground and tells the test when the job stops and ends; the test types
// on the terminal and says when to bring the job back (fg).  An assembler
// that reads the terminal gets its line; Ctrl-Z stops the job and every
// process of its assembler, and fg lets it run to a complete build.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "test_support.h"

namespace vorska::testing {
namespace {

namespace fs = std::filesystem;

constexpr int complete_build = 1;
// The longest wait for an event of the job: far longer than a build takes.
constexpr int event_deadline_ms = 20000;
constexpr char suspend_character = 0x1A;  // Ctrl-Z, the terminal's default VSUSP
constexpr const char* ok_text = "Ok!";

// A terminal with a job-control "shell": the session leader.
struct TerminalJob {
    int master = -1;
    pid_t leader = -1;
    int events = -1;        // what the leader tells: "stopped\n", "exited N\n"
    int commands = -1;      // what the test tells it: "fg\n"
    std::string typed_out;  // what came out of the terminal so far

    // Starts `binary` prog.a in `dir` with `bin` first on PATH.
    bool start(const fs::path& dir, const fs::path& bin, const fs::path& binary = vorska_binary())
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            return false;
        }
        const std::string slave_name = ::ptsname(master);
        int to_test[2];
        int to_leader[2];
        if (::pipe(to_test) != 0 || ::pipe(to_leader) != 0) {
            return false;
        }
        const std::string path =
            bin.string() + ":" + tools_dir().string() + ":" + std::getenv("PATH");
        std::fflush(stdout);
        leader = ::fork();
        if (leader == 0) {
            ::close(to_test[0]);
            ::close(to_leader[1]);
            lead(dir, slave_name, path, binary, to_test[1], to_leader[0]);
        }
        ::close(to_test[1]);
        ::close(to_leader[0]);
        events = to_test[0];
        commands = to_leader[1];
        return leader > 0;
    }

    // The session leader: never returns.
    [[noreturn]] void lead(const fs::path& dir, const std::string& slave_name,
                           const std::string& path, const fs::path& binary, int report, int orders)
    {
        ::close(master);
        ::signal(SIGTTOU, SIG_IGN);  // as a shell, to hand the terminal on
        const int slave = ::setsid() < 0 ? -1 : ::open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0 || ::chdir(dir.c_str()) != 0) {
            ::_exit(126);
        }
        const pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            ::signal(SIGTTOU, SIG_DFL);
            ::dup2(slave, STDIN_FILENO);
            ::dup2(slave, STDOUT_FILENO);
            ::dup2(slave, STDERR_FILENO);
            ::setenv("PATH", path.c_str(), 1);
            ::execl(binary.c_str(), binary.c_str(), "prog.a", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(job, job);
        ::tcsetpgrp(slave, job);
        int status = 0;
        while (::waitpid(job, &status, WUNTRACED) == job) {
            if (WIFSTOPPED(status)) {
                ::tcsetpgrp(slave, ::getpgrp());
                tell(report, "stopped\n");
                char order[8];
                if (::read(orders, order, sizeof order) <= 0) {
                    break;
                }
                ::tcsetpgrp(slave, job);  // fg
                ::kill(-job, SIGCONT);
                continue;
            }
            tell(report, WIFEXITED(status)
                             ? "exited " + std::to_string(WEXITSTATUS(status)) + "\n"
                             : "signalled " + std::to_string(WTERMSIG(status)) + "\n");
            break;
        }
        ::_exit(0);
    }

    static void tell(int report, const std::string& text)
    {
        [[maybe_unused]] const ssize_t written = ::write(report, text.data(), text.size());
    }

    // Waits for the next event of the leader, reading the terminal
    // meanwhile; "" at the deadline.
    std::string next_event()
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(event_deadline_ms);
        std::string event;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fds[] = {{events, POLLIN, 0}, {master, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) {
                continue;
            }
            drain();
            if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
                char c = 0;
                while (::read(events, &c, 1) == 1) {
                    if (c == '\n') {
                        return event;
                    }
                    event += c;
                }
                return event;
            }
        }
        return "";
    }

    // Reads what the terminal has to give now.
    void drain()
    {
        pollfd fd{master, POLLIN, 0};
        char buffer[4096];
        while (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            typed_out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Waits until the terminal has shown `text`; false at the deadline.
    bool wait_for_output(const std::string& text, std::size_t from = 0)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(event_deadline_ms);
        while (typed_out.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            pollfd fd{master, POLLIN, 0};
            ::poll(&fd, 1, 100);
            drain();
        }
        return true;
    }

    void type(const std::string& text)
    {
        [[maybe_unused]] const ssize_t written = ::write(master, text.data(), text.size());
    }

    ~TerminalJob()
    {
        if (leader > 0) {
            ::close(commands);
            ::kill(leader, SIGKILL);
            ::waitpid(leader, nullptr, 0);
        }
        for (const int fd : {master, events}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

// The line /proc/`pid`/stat holds, or "" once the process has gone.
std::string stat_line(const std::string& pid)
{
    char line[1024] = {};
    std::FILE* file = std::fopen(("/proc/" + pid + "/stat").c_str(), "r");
    if (file == nullptr) {
        return "";
    }
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    return read ? line : "";
}

// The state letter of the process `pid` in /proc, or '?'.
char process_state(pid_t pid)
{
    const std::string stat = stat_line(std::to_string(pid));
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// True when every process of the group `group` is stopped: in state T,
// D waiting on a stopped child (a shell in vfork) or a zombie no stopped
// parent reaps, at least one in T.
bool group_stopped(pid_t group)
{
    bool any_stopped = false;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = stat_line(name);
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos) {
            continue;
        }
        char state = '?';
        long parent = 0;
        long process_group = 0;
        if (std::sscanf(stat.c_str() + end + 1, " %c %ld %ld", &state, &parent, &process_group) !=
                3 ||
            process_group != group) {
            continue;
        }
        if (state != 'T' && state != 't' && state != 'D' && state != 'Z') {
            return false;
        }
        any_stopped = any_stopped || state == 'T' || state == 't';
    }
    return any_stopped;
}

// Waits until every process of the group `group` is stopped; false at the
// deadline.
bool wait_for_group_stopped(pid_t group)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(event_deadline_ms);
    while (!group_stopped(group)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

bool wait_for_file(const fs::path& path)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(event_deadline_ms);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// An assembler that asks a question on the terminal, keeps the answer and
// runs the real front end.
TEST(TerminalJob, AnAssemblerReadsTheTerminal)
{
    TempDir dir;
    TempDir bin;
    write_text(dir.path / "prog.a", "\tORG\t#8000\nstart:\tld\thl,start\n\tret\n");
    write_script(bin.path, "zmac",
                 "#!/bin/sh\nprintf 'answer for %s? ' \"$1\"\nread answer\n"
                 "echo \"$answer\" >\"answer-$1\"\nexec " +
                     shell_quote((tools_dir() / "zmac").string()) + " \"$1\"\n");
    TerminalJob job;
    if (!job.start(dir.path, bin.path)) {
        GTEST_SKIP() << "no pseudo-terminal can be had here";
    }
    for (const char* variant : {"2.a", "1.a"}) {
        ASSERT_TRUE(job.wait_for_output(std::string("answer for ") + variant + "? "))
            << "no question of " << variant << ": " << job.typed_out;
        job.type(std::string("yes ") + variant + "\n");
    }
    EXPECT_EQ(job.next_event(), "exited " + std::to_string(complete_build)) << job.typed_out;
    EXPECT_NE(job.typed_out.find(ok_text), std::string::npos) << job.typed_out;
    EXPECT_EQ(read_text(dir.path / "answer-2.a"), "yes 2.a\n");
    EXPECT_EQ(read_text(dir.path / "answer-1.a"), "yes 1.a\n");
}

// A directory with a `zmac` that, for 2.a, writes its process id to
// `mark` and waits until `release` exists before the real front end runs.
struct SleepingAssembler {
    SleepingAssembler()
    {
        write_text(dir.path / "prog.a", "\tORG\t#8000\nstart:\tld\thl,start\n\tret\n");
        const std::string fresh = shell_quote(mark.string() + ".new");
        write_script(bin.path, "zmac",
                     "#!/bin/sh\nif [ \"$1\" = 2.a ]; then\n    echo $$ >" + fresh + "\n    mv " +
                         fresh + " " + shell_quote(mark.string()) + "\n    while [ ! -e " +
                         shell_quote(release.string()) + " ]; do sleep 0.05; done\nfi\nexec " +
                         shell_quote((tools_dir() / "zmac").string()) + " \"$1\"\n");
    }
    // The process of the assembly of 2.a once it runs; -1 at the deadline.
    pid_t assembler() const
    {
        return wait_for_file(mark) ? static_cast<pid_t>(std::atol(read_text(mark).c_str())) : -1;
    }
    TempDir dir;
    TempDir bin;
    fs::path mark = bin.path / "assembler";
    fs::path release = bin.path / "release";
};

struct StoppedCommand {
    const char* name;
    fs::path (*binary)();
    int status;  // of the complete run
    std::vector<std::string> left;
};

const StoppedCommand stopped_commands[] = {
    {"vorska", vorska_binary, complete_build, {"prog.a", "prog.dll"}},
    {"vorska_check", check_binary, 0, {"prog.a"}},
};

void PrintTo(const StoppedCommand& c, std::ostream* out)
{
    *out << c.name;
}

class CtrlZ : public ::testing::TestWithParam<StoppedCommand> {};

// Ctrl-Z while the assembler runs stops the job and the assembler; fg
// brings both back and the run completes.
TEST_P(CtrlZ, StopsTheWholeRunAndFgResumesIt)
{
    const StoppedCommand& c = GetParam();
    const SleepingAssembler sleeping;
    TerminalJob job;
    if (!job.start(sleeping.dir.path, sleeping.bin.path, c.binary())) {
        GTEST_SKIP() << "no pseudo-terminal can be had here";
    }
    const pid_t assembler = sleeping.assembler();
    ASSERT_GT(assembler, 0) << job.typed_out;
    job.type(std::string(1, suspend_character));
    ASSERT_EQ(job.next_event(), "stopped") << job.typed_out;
    // The assembler leads its group (the run starts it in a group of its own).
    EXPECT_TRUE(wait_for_group_stopped(::getpgid(assembler)))
        << "the assembler runs on while the job is stopped: state " << process_state(assembler);
    write_text(sleeping.release, "");
    TerminalJob::tell(job.commands, "fg\n");
    EXPECT_EQ(job.next_event(), "exited " + std::to_string(c.status)) << job.typed_out;
    EXPECT_EQ(file_names(sleeping.dir.path), c.left);
}

INSTANTIATE_TEST_SUITE_P(Commands, CtrlZ, ::testing::ValuesIn(stopped_commands),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Ctrl-C while the assembler holds the terminal reaches the assembler's
// group; the build ends by SIGINT as if it had been sent to it, leaves only
// the source and no process of its assembler.
TEST(TerminalJob, CtrlCEndsTheBuildAndLeavesNothing)
{
    const SleepingAssembler sleeping;
    TerminalJob job;
    if (!job.start(sleeping.dir.path, sleeping.bin.path)) {
        GTEST_SKIP() << "no pseudo-terminal can be had here";
    }
    const pid_t assembler = sleeping.assembler();
    ASSERT_GT(assembler, 0) << job.typed_out;
    job.type("\x03");  // Ctrl-C, the terminal's default VINTR
    EXPECT_EQ(job.next_event(), "signalled " + std::to_string(SIGINT)) << job.typed_out;
    EXPECT_EQ(file_names(sleeping.dir.path), std::vector<std::string>{"prog.a"});
    const char state = process_state(assembler);
    EXPECT_TRUE(state == '?' || state == 'Z') << "the assembler lives on: state " << state;
}

}  // namespace
}  // namespace vorska::testing
