#include "driver/page_runner.h"

#include <paths.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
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
// SIGQUIT, destroyed on every path.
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
        error = posix_spawnattr_setsigdefault(&attributes, &defaults);
        if (error == 0) {
            error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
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
    int pidfd = -1;  // readable once the command has ended; -1 when there is none
    bool ended = false;
    int status = 0;
};

void note_end(StartedJob& job, int status)
{
    job.ended = true;
    job.status = status;
    if (job.pidfd != -1) {
        ::close(job.pidfd);
        job.pidfd = -1;
    }
}

// Waits until at least one of the commands of `started` still running has
// ended, and notes each that has.
void wait_for_some(std::deque<StartedJob>& started)
{
    std::vector<pollfd> watched;
    std::vector<StartedJob*> owners;
    for (StartedJob& job : started) {
        if (job.ended) {
            continue;
        }
        if (job.pidfd == -1) {
            // No descriptor to watch: wait for the oldest command instead.
            StartedJob& oldest = *std::find_if(started.begin(), started.end(),
                                               [](const StartedJob& j) { return !j.ended; });
            note_end(oldest, wait_for_command(oldest.pid));
            return;
        }
        watched.push_back(pollfd{job.pidfd, POLLIN, 0});
        owners.push_back(&job);
    }
    if (watched.empty()) {
        return;
    }
    while (::poll(watched.data(), watched.size(), -1) == -1) {
        if (errno != EINTR) {
            StartedJob& oldest = *owners.front();
            note_end(oldest, wait_for_command(oldest.pid));
            return;
        }
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
        if (watched[i].revents != 0) {
            note_end(*owners[i], wait_for_command(owners[i]->pid));
        }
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
            started.push_back(
                StartedJob{next, pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))});
            ++next;
        }
        if (!going || (started.empty() && next == count)) {
            break;
        }
        wait_for_some(started);
    }
    for (StartedJob& job : started) {
        if (!job.ended) {
            note_end(job, wait_for_command(job.pid));
        }
        steps.discard(job.index);
    }
    return going && next == count;
}

}  // namespace vorska
