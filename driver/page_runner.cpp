#include "driver/page_runner.h"

#include <paths.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>

namespace vorska {

namespace {

constexpr int standard_output = 1;
constexpr int standard_error = 2;

// While the object lives, this process ignores SIGINT and SIGQUIT, as
// system() does while its command runs: an interrupt from the terminal ends
// the commands, and the run that waits for them stops cleanly.
struct InterruptsIgnored {
    struct sigaction old_interrupt {};
    struct sigaction old_quit {};
    InterruptsIgnored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &old_interrupt);
        sigaction(SIGQUIT, &ignore, &old_quit);
    }
    ~InterruptsIgnored()
    {
        sigaction(SIGINT, &old_interrupt, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
    }
    InterruptsIgnored(const InterruptsIgnored&) = delete;
    InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;
};

// Spawn attributes that give the child the default actions of SIGINT and
// SIGQUIT and no blocked signal, destroyed on every path.
struct SpawnAttributes {
    posix_spawnattr_t attributes;
    int error = posix_spawnattr_init(&attributes);
    SpawnAttributes()
    {
        if (error != 0) {
            return;
        }
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGQUIT);
        sigset_t none;
        sigemptyset(&none);
        error = posix_spawnattr_setsigdefault(&attributes, &defaults);
        if (error == 0) {
            error = posix_spawnattr_setsigmask(&attributes, &none);
        }
        if (error == 0) {
            error = posix_spawnattr_setflags(&attributes,
                                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        }
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// A file-actions object that is destroyed on every path.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    int error = posix_spawn_file_actions_init(&actions);
    ~SpawnActions()
    {
        if (error == 0) {
            posix_spawn_file_actions_destroy(&actions);
        }
    }
    SpawnActions() = default;
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

unsigned available_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    if (count < 1) {
        return 1;
    }
    return count > static_cast<int>(max_jobs) ? max_jobs : static_cast<unsigned>(count);
}

PageFiles page_files(pid_t pid, unsigned page)
{
    char base[64];
    std::snprintf(base, sizeof base, "vorska-check-%ld-%02X", static_cast<long>(pid), page);
    const std::string name = base;
    return PageFiles{name + ".a", name + ".bin", name + ".lst", name + ".log"};
}

std::string source_copy_name(pid_t pid)
{
    return "vorska-check-" + std::to_string(static_cast<long>(pid)) + ".src";
}

pid_t start_command(const std::string& command, int output,
                    std::span<const std::string> environment)
{
    SpawnActions spawn;
    SpawnAttributes attributes;
    if (spawn.error != 0 || attributes.error != 0) {
        errno = spawn.error != 0 ? spawn.error : attributes.error;
        return -1;
    }
    int error = posix_spawn_file_actions_adddup2(&spawn.actions, output, standard_output);
    if (error == 0) {
        error = posix_spawn_file_actions_adddup2(&spawn.actions, output, standard_error);
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    // The interpreter's own name and its two arguments, as system() passes them.
    char shell_name[] = "sh";
    char command_flag[] = "-c";
    std::string text = command;
    char* arguments[] = {shell_name, command_flag, text.data(), nullptr};
    std::vector<std::string> entries(environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    error = posix_spawn(&pid, _PATH_BSHELL, &spawn.actions, &attributes.attributes, arguments,
                        envp.data());
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

int wait_for_command(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

namespace {

// A job whose command was started and whose result is not yet taken.
struct StartedJob {
    std::size_t index = 0;
    pid_t pid = -1;
    bool ended = false;
    int status = 0;
};

// While the object lives, SIGCHLD is held pending for this thread, so that
// the end of a command can be waited for without missing it.
struct ChildSignalsHeld {
    sigset_t old_mask;
    ChildSignalsHeld()
    {
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &child, &old_mask);
    }
    ~ChildSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_mask, nullptr); }
    ChildSignalsHeld(const ChildSignalsHeld&) = delete;
    ChildSignalsHeld& operator=(const ChildSignalsHeld&) = delete;
};

// Notes each command of `started` that has ended; true when one has.
bool note_ended(std::deque<StartedJob>& started)
{
    bool any = false;
    for (StartedJob& job : started) {
        if (job.ended) {
            continue;
        }
        int status = 0;
        const pid_t done = waitpid(job.pid, &status, WNOHANG);
        if (done == job.pid || (done == -1 && errno != EINTR)) {
            job.ended = true;
            job.status = done == job.pid ? status : -1;
            any = true;
        }
    }
    return any;
}

// Waits until at least one of the commands of `started` still running has
// ended, and notes each that has.  SIGCHLD is held (ChildSignalsHeld): a
// child's end wakes the wait, and the time limit covers any signal lost to
// another child's.
void wait_for_some(std::deque<StartedJob>& started)
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    constexpr long wake_nanoseconds = 50 * 1000 * 1000;
    const timespec wake{0, wake_nanoseconds};
    while (!note_ended(started)) {
        sigtimedwait(&child, nullptr, &wake);
    }
}

}  // namespace

bool run_jobs_in_order(std::size_t count, unsigned parallel, const JobSteps& steps)
{
    if (parallel < 1) {
        parallel = 1;
    }
    // Commands run as they can; results are taken in order of index, and no
    // more than this many jobs wait for their turn with their files.
    const std::size_t window = static_cast<std::size_t>(parallel) * pending_jobs_per_command;
    const InterruptsIgnored while_commands_run;
    const ChildSignalsHeld child_signals;
    std::deque<StartedJob> started;  // in order of index
    std::size_t next = 0;
    bool going = true;
    while (going) {
        while (going && !started.empty() && started.front().ended) {
            const StartedJob job = started.front();
            started.pop_front();
            going = steps.finish(job.index, job.status);
        }
        if (!going) {
            break;
        }
        const auto running = static_cast<std::size_t>(std::count_if(
            started.begin(), started.end(), [](const StartedJob& job) { return !job.ended; }));
        for (std::size_t free = parallel - running;
             free > 0 && next < count && started.size() < window; --free) {
            const pid_t pid = steps.start(next);
            if (pid == -1) {
                steps.discard(next);
                going = false;
                break;
            }
            started.push_back(StartedJob{next, pid});
            ++next;
        }
        if (!going || (started.empty() && next == count)) {
            break;
        }
        wait_for_some(started);
    }
    for (StartedJob& job : started) {
        if (!job.ended) {
            job.status = wait_for_command(job.pid);
            job.ended = true;
        }
        steps.discard(job.index);
    }
    return going && next == count;
}

}  // namespace vorska
