// vorska-examine ended by a termination signal while it writes -o OUT: the
// real binary, traced system call by system call, gets the signal at the
// moment its new file beside OUT is created, at its first write there, or
// as the new file is renamed into place.  It ends by that signal, and
// leaves OUT whole (the earlier file, or the new one once renamed) and no
// file beside it.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace vorska::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* earlier_output = "an earlier out.com\n";
constexpr const char* new_file_prefix = "out.com.";
constexpr std::size_t max_traced_path = 4096;

enum class Moment { created, written, renamed };

struct SignalCase {
    const char* name;
    int signal;
    Moment moment;
};

const SignalCase signal_cases[] = {
    {"sigterm_created", SIGTERM, Moment::created}, {"sigterm_written", SIGTERM, Moment::written},
    {"sigterm_renamed", SIGTERM, Moment::renamed}, {"sighup_created", SIGHUP, Moment::created},
    {"sighup_written", SIGHUP, Moment::written},   {"sigint_written", SIGINT, Moment::written},
    {"sigint_renamed", SIGINT, Moment::renamed},
};

void PrintTo(const SignalCase& c, std::ostream* out)
{
    *out << c.name;
}

// The text at `address` in the process `pid`, up to its NUL.
std::string text_in(pid_t pid, unsigned long long address)
{
    std::vector<char> buffer(max_traced_path, '\0');
    const iovec local{buffer.data(), buffer.size() - 1};
    const iovec remote{reinterpret_cast<void*>(address), buffer.size() - 1};
    if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) <= 0) {
        return "";
    }
    return buffer.data();
}

// The name in `path` after its last '/'.
std::string base_name(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

struct TracedRun {
    bool traced = false;   // the process could be traced
    bool reached = false;  // the moment came and the signal was sent
    bool signalled = false;
    int signal = 0;
};

// Runs `words` in `dir` under ptrace and sends `signal` at `moment` of its
// write of out.com, then lets it go on untraced; how it ended.
TracedRun run_traced(const fs::path& dir, std::vector<std::string> words, int signal, Moment moment)
{
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    testing::ChildStart start;
    start.words = std::move(words);
    start.dir = dir;
    start.errors = null;
    start.signal_defaults = true;
    start.traced = true;
    const pid_t pid = null < 0 ? -1 : testing::start_child(start);
    if (null >= 0) {
        ::close(null);
    }
    TracedRun run;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        return run;
    }
    run.traced = true;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    bool created = false;      // the new file beside out.com exists
    bool in_creation = false;  // the openat that creates it is under way
    int deliver = 0;
    while (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(deliver)) == 0 &&
           ::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        deliver = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <=
            0) {
            break;
        }
        bool now = false;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            const auto nr = static_cast<long>(info.entry.nr);
            if (nr == SYS_openat && !created) {
                in_creation =
                    base_name(text_in(pid, info.entry.args[1])).rfind(new_file_prefix, 0) == 0;
            }
            now = created && ((moment == Moment::written && nr == SYS_write) ||
                              (moment == Moment::renamed &&
                               (nr == SYS_rename || nr == SYS_renameat || nr == SYS_renameat2)));
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && in_creation) {
            in_creation = false;
            created = info.exit.is_error == 0;
            now = created && moment == Moment::created;
        }
        if (now) {
            ::kill(pid, signal);
            ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            run.reached = true;
            break;
        }
    }
    while (::waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    }
    run.signalled = WIFSIGNALED(status);
    run.signal = run.signalled ? WTERMSIG(status) : 0;
    return run;
}

class ExamineInterrupted : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ExamineInterrupted, LeavesTheOutputWholeAndNothingBesideIt)
{
    const SignalCase& c = GetParam();
    TempDir dir;
    write_file(dir.path / "m.dll", golden("three_addresses_packed.dll"));
    const CommandResult made =
        run_in(dir.path, shell_quote(examine_binary().string()) + " --com -o expected.com m.dll");
    ASSERT_EQ(made.status, 0);
    const Bytes com = read_file(dir.path / "expected.com");
    fs::remove(dir.path / "expected.com");
    write_text(dir.path / "out.com", earlier_output);

    const TracedRun run =
        run_traced(dir.path, {examine_binary().string(), "--com", "-o", "out.com", "m.dll"},
                   c.signal, c.moment);
    if (!run.traced) {
        GTEST_SKIP() << "this system lets no process be traced (ptrace)";
    }
    ASSERT_TRUE(run.reached) << "the write of out.com was not seen";
    EXPECT_TRUE(run.signalled);
    EXPECT_EQ(run.signal, c.signal);
    if (c.moment == Moment::renamed) {
        EXPECT_EQ(read_file(dir.path / "out.com"), com);
    } else {
        EXPECT_EQ(read_text(dir.path / "out.com"), earlier_output);
    }
    const std::vector<std::string> left = {"m.dll", "out.com"};
    EXPECT_EQ(file_names(dir.path), left);
}

INSTANTIATE_TEST_SUITE_P(Signals, ExamineInterrupted, ::testing::ValuesIn(signal_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vorska::testing
