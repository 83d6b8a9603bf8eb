#include "driver/common/interruption.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "system/end_by_signal.h"

namespace vorska {
namespace {

constexpr long nanoseconds_per_millisecond = 1000 * 1000;
constexpr long group_poll_nanoseconds = 5 * nanoseconds_per_millisecond;
constexpr std::size_t max_interrupted_line = 128;

// Changed only with the termination signals held; read by the handler.
std::vector<std::string> interrupted_files;
std::vector<pid_t> interrupted_groups;

// The line the handler writes for each termination signal, made before any
// signal can come; empty for none.
struct InterruptedLine {
    int signal = 0;
    char text[max_interrupted_line] = {};
    std::size_t length = 0;
};
InterruptedLine interrupted_lines[std::size(termination_signals)];

// SIGXFSZ's action before this process ignored it.
bool file_size_signal_was_ignored = true;

const char* signal_name(int signal)
{
    switch (signal) {
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "SIGTERM";
    }
}

// The termination signals and SIGTSTP, whose handler reads the lists too.
sigset_t termination_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : termination_signals) {
        sigaddset(&set, signal);
    }
    sigaddset(&set, SIGTSTP);
    return set;
}

long milliseconds_now()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / nanoseconds_per_millisecond;
}

// Reaps what is left of the process group `group` among this process's
// children without waiting; true when none is left.
bool group_gone(pid_t group)
{
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(-group, &status, WNOHANG);
        if (reaped > 0) {
            continue;
        }
        return reaped == -1 && errno != EINTR;
    }
}

// True when every listed group is gone.
bool all_groups_gone()
{
    bool gone = true;
    for (const pid_t group : interrupted_groups) {
        gone = group_gone(group) && gone;
    }
    return gone;
}

// Stops every listed group and waits until none of their processes is left:
// SIGTERM first, so that a front end can remove what it writes, SIGKILL
// after the grace time.  As a subreaper the process adopts the groups'
// orphans, so it sees the last of them end.
void stop_groups()
{
    if (interrupted_groups.empty()) {
        return;
    }
#ifdef __linux__
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    for (const pid_t group : interrupted_groups) {
        ::kill(-group, SIGTERM);
    }
    const long deadline = milliseconds_now() + command_grace_milliseconds;
    const timespec poll{0, group_poll_nanoseconds};
    while (!all_groups_gone() && milliseconds_now() < deadline) {
        ::nanosleep(&poll, nullptr);
    }
    for (const pid_t group : interrupted_groups) {
        ::kill(-group, SIGKILL);
    }
    while (!all_groups_gone()) {
        ::nanosleep(&poll, nullptr);
    }
}

// Only async-signal-safe calls, on lists that can't be half changed.
extern "C" void on_termination(int signal)
{
    stop_groups();
    for (const std::string& path : interrupted_files) {
        ::unlink(path.c_str());
    }
    for (const InterruptedLine& line : interrupted_lines) {
        if (line.signal == signal && line.length != 0) {
            [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.text, line.length);
        }
    }
    end_by_signal(signal);
}

// Adds `item` to `list` with the termination signals held; false when
// memory for it can't be had.
template <typename Item>
bool add_held(std::vector<Item>& list, const Item& item)
{
    const TerminationHeld held;
    try {
        list.push_back(item);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Takes the first `item` off `list` with the termination signals held.
template <typename Item>
void take_off_held(std::vector<Item>& list, const Item& item)
{
    const TerminationHeld held;
    const auto found = std::find(list.begin(), list.end(), item);
    if (found != list.end()) {
        list.erase(found);
    }
}

}  // namespace

void end_runs_cleanly(const char* program)
{
    const sigset_t all = termination_set();
    std::size_t i = 0;
    for (const int signal : termination_signals) {
        InterruptedLine& line = interrupted_lines[i++];
        line.signal = signal;
        line.length = 0;
        if (program != nullptr) {
            const int length = std::snprintf(line.text, sizeof line.text, "%s: interrupted by %s\n",
                                             program, signal_name(signal));
            line.length = length > 0 && static_cast<std::size_t>(length) < sizeof line.text
                              ? static_cast<std::size_t>(length)
                              : 0;
        }
        // SIGHUP or SIGTERM ignored from the start (nohup) stays ignored.
        // SIGINT and SIGQUIT are taken whatever they were: a shell without
        // job control ignores them for every command it starts in the
        // background, and such a run still ends cleanly when sent one.
        struct sigaction inherited {};
        if (signal != SIGINT && signal != SIGQUIT &&
            ::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_termination;
        action.sa_mask = all;
        ::sigaction(signal, &action, nullptr);
    }
}

TerminationHeld::TerminationHeld()
{
    const sigset_t all = termination_set();
    ::sigprocmask(SIG_BLOCK, &all, &old_mask);
}

TerminationHeld::~TerminationHeld()
{
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

bool remove_if_interrupted(const std::string& path)
{
    return add_held(interrupted_files, path);
}

void keep_if_interrupted(const std::string& path)
{
    take_off_held(interrupted_files, path);
}

bool stop_if_interrupted(pid_t group)
{
    return add_held(interrupted_groups, group);
}

void forget_group(pid_t group)
{
    take_off_held(interrupted_groups, group);
}

void stop_run()
{
    const TerminationHeld held;
    for (const pid_t group : interrupted_groups) {
        ::kill(-group, SIGSTOP);
    }
    // SIGTSTP at its default action, as a shell expects of a stopped job; in
    // a process group no shell looks after (orphaned) the system discards it
    // and the run goes on, as nothing could continue it.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    struct sigaction handler {};
    ::sigaction(SIGTSTP, &default_action, &handler);
    sigset_t stop_signal;
    sigemptyset(&stop_signal);
    sigaddset(&stop_signal, SIGTSTP);
    sigset_t mask;
    ::sigprocmask(SIG_UNBLOCK, &stop_signal, &mask);
    ::raise(SIGTSTP);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGTSTP, &handler, nullptr);
    for (const pid_t group : interrupted_groups) {
        ::kill(-group, SIGCONT);
    }
}

namespace {

// Only async-signal-safe calls; the lists can't be half changed, as the
// termination signals are held while they change and this handler holds
// them too.
extern "C" void on_stop(int)
{
    const int saved_errno = errno;
    stop_run();
    errno = saved_errno;
}

}  // namespace

void keep_job_control()
{
    struct sigaction inherited {};
    if (::sigaction(SIGTSTP, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_stop;
    action.sa_mask = termination_set();
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &action, nullptr);
}

void fail_writes_past_file_size_limit()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction inherited {};
    if (::sigaction(SIGXFSZ, &ignore, &inherited) == 0) {
        file_size_signal_was_ignored = inherited.sa_handler == SIG_IGN;
    }
}

bool file_size_signal_inherited_ignored()
{
    return file_size_signal_was_ignored;
}

}  // namespace vorska
