#include "driver/page_runner.h"

#include <paths.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>

namespace vorska {

namespace {

constexpr int standard_output = 1;
constexpr int standard_error = 2;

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
    if (spawn.error != 0) {
        errno = spawn.error;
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
    error = posix_spawn(&pid, _PATH_BSHELL, &spawn.actions, nullptr, arguments, envp.data());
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

bool run_jobs_in_order(std::size_t count, unsigned parallel, const JobSteps& steps)
{
    if (parallel < 1) {
        parallel = 1;
    }
    struct Running {
        std::size_t index;
        pid_t pid;
    };
    std::deque<Running> running;  // in order of index, oldest first
    std::size_t next = 0;
    bool going = true;
    while (going && (next < count || !running.empty())) {
        while (going && next < count && running.size() < parallel) {
            const pid_t pid = steps.start(next);
            if (pid == -1) {
                steps.discard(next);
                going = false;
                break;
            }
            running.push_back(Running{next, pid});
            ++next;
        }
        if (!going || running.empty()) {
            break;
        }
        const Running oldest = running.front();
        running.pop_front();
        const int status = wait_for_command(oldest.pid);
        if (!steps.finish(oldest.index, status)) {
            going = false;
        }
    }
    for (const Running& job : running) {
        wait_for_command(job.pid);
        steps.discard(job.index);
    }
    return going && next == count;
}

}  // namespace vorska
