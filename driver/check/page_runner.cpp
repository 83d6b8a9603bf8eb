#include "driver/check/page_runner.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>

#include "driver/common/work_files.h"
#include "system/unique_name.h"

namespace vorska {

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

std::string make_run_tag()
{
    return random_name_part(run_tag_length);
}

PageFiles page_files(std::string_view tag, unsigned page)
{
    char number[8];
    std::snprintf(number, sizeof number, "-%02X", page);
    const std::string name = check_file_prefix + std::string(tag) + number;
    return PageFiles{name + variant_extension, name + image_extension, name + symbols_extension,
                     name + messages_extension};
}

std::string source_copy_name(std::string_view tag)
{
    return check_file_prefix + std::string(tag) + source_copy_extension;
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
        if (command_ended(job.pid, status)) {
            job.ended = true;
            job.status = status;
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
