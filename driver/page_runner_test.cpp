/*
 * Tests how shell commands are started, awaited and run as an ordered set of jobs with a limit on
 * how many run at once. The job tests use real child processes in a fresh temporary directory.
 * Their start, finish and discard steps share one JobLog, captured by reference, so the log must
 * outlive the run. Each command leaves marker files in the current directory, and the tests
 * compare these and the log with the expected order.
 */
#include "driver/page_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCurrentDir;
using testing::TempDir;

TEST(PageRunner, AvailableProcessorsAreThoseTheProcessMayUse)
{
    // nproc counts the processors available to the process, not those installed; the minimum below
    // applies the runner's cap.
    const testing::CommandResult nproc = testing::run_in(fs::current_path(), "nproc");
    ASSERT_EQ(nproc.status, 0);
    const unsigned long expected = std::min<unsigned long>(std::stoul(nproc.output), max_jobs);
    EXPECT_EQ(available_processors(), expected);
}

// This process's environment.
std::vector<std::string> inherited()
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

TEST(PageRunner, PageFilesAreNamedAfterTheProcessAndThePage)
{
    // The page is written as two upper-case hexadecimal digits: 0x7F gives 7F and 2 gives 02.
    const PageFiles files = page_files(4321, 0x7F);
    EXPECT_EQ(files.variant, "vorska-check-4321-7F.a");
    EXPECT_EQ(files.image, "vorska-check-4321-7F.bin");
    EXPECT_EQ(files.symbols, "vorska-check-4321-7F.lst");
    EXPECT_EQ(files.messages, "vorska-check-4321-7F.log");
    EXPECT_EQ(page_files(4321, 2).variant, "vorska-check-4321-02.a");
    EXPECT_EQ(source_copy_name(4321), "vorska-check-4321.src");
}

TEST(PageRunner, CommandRunsInTheCurrentDirectoryWithBothStreamsCaptured)
{
    TempDir dir;
    ScopedCurrentDir here(dir.path);
    // O_EXCL makes the open fail if the file is already there, and O_CLOEXEC keeps this descriptor
    // itself out of the executed command.
    const int output = ::open("messages", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_NE(output, -1);
    std::vector<std::string> environment = inherited();
    environment.push_back("VORSKA_PROBE=given");
    // One command probes four things: both streams, the added variable, the working directory and
    // the exit status.
    const pid_t pid = start_command(
        "echo out; echo err >&2; echo \"$VORSKA_PROBE\"; pwd >where; exit 3", output, environment);
    ::close(output);
    ASSERT_NE(pid, -1);
    const int status = wait_for_command(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(testing::read_text(dir.path / "messages"), "out\nerr\ngiven\n");
    // pwd ends its line with a newline; taking only as many characters as the directory's path has
    // drops it.
    EXPECT_EQ(fs::path(testing::read_text(dir.path / "where").substr(0, dir.path.string().size())),
              dir.path);
    EXPECT_EQ(wait_for_command(pid), -1);  // reaped once
}

// A run of `count` jobs in the current directory: job i's command sleeps a
// little, the later jobs less, and then writes done.I; what the runner did
// is noted for the test.
struct JobLog {
    // Jobs whose start step got as far as launching a command; a job that was told to fail is
    // absent, which is how discard tells the two apart.
    std::vector<std::size_t> started;
    std::vector<std::size_t> finished;
    std::vector<std::size_t> discarded;
    std::size_t most_running = 0;
    // Raised by start and lowered by finish or discard, so 0 after a run means that each started
    // job was handed back.
    std::size_t running = 0;
    bool ended_before_finish = true;  // done.I was there whenever job I finished or was discarded
};

std::string done_file(std::size_t index)
{
    return "done." + std::to_string(index);
}

// Builds the three steps around `log`; `stop_at` makes finish return false for that job and
// `fail_start_at` makes start return -1 for that one.
JobSteps logging_steps(std::size_t count, JobLog& log, const std::string& extra_command,
                       std::size_t stop_at, std::size_t fail_start_at)
{
    JobSteps steps;
    steps.start = [count, &log, extra_command, fail_start_at](std::size_t index) -> pid_t {
        // Returns before anything is logged, since no command will run for this job.
        if (index == fail_start_at) {
            return -1;
        }
        log.started.push_back(index);
        log.most_running = std::max(log.most_running, ++log.running);
        const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // With 7 jobs, job 0 sleeps 0.07 s and job 6 sleeps 0.01 s, so commands tend to end in
        // reverse and in-order finishing must come from the runner. The text is a valid ordering
        // only while count - index has one digit.
        const std::string pause = "0.0" + std::to_string(count - index);
        const pid_t pid = start_command("touch started." + std::to_string(index) + "; " +
                                            extra_command + "sleep " + pause + "; touch " +
                                            done_file(index),
                                        output, inherited());
        ::close(output);
        return pid;
    };
    steps.finish = [&log, stop_at](std::size_t index, int status) {
        --log.running;
        log.finished.push_back(index);
        // The done file is the command's last act, so its presence shows that the command had run
        // to its end. The && keeps an earlier false.
        log.ended_before_finish = log.ended_before_finish && fs::exists(done_file(index)) &&
                                  WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return index != stop_at;
    };
    steps.discard = [&log](std::size_t index) {
        // The runner also discards the job whose start failed; that one was not counted as
        // running.
        if (std::find(log.started.begin(), log.started.end(), index) != log.started.end()) {
            --log.running;
            log.ended_before_finish = log.ended_before_finish && fs::exists(done_file(index));
        }
        log.discarded.push_back(index);
    };
    return steps;
}

std::vector<std::size_t> indices(std::size_t first, std::size_t end)
{
    std::vector<std::size_t> list;
    for (std::size_t i = first; i < end; ++i) {
        list.push_back(i);
    }
    return list;
}

// The largest std::size_t, which no job index here reaches, so the stop or the failure it stands
// in for does not happen.
constexpr std::size_t no_index = static_cast<std::size_t>(-1);

TEST(PageRunner, JobsFinishInOrderWithAtMostParallelCommandsRunning)
{
    constexpr std::size_t count = 7;
    // 16 exceeds the 7 jobs, so the expected peak is then 7.
    for (const unsigned parallel : {1U, 2U, 4U, 16U}) {
        TempDir dir;
        ScopedCurrentDir here(dir.path);
        JobLog log;
        // With four or more at once, job 0 waits until job 3 has started: it
        // ends only when the commands really overlap.
        const std::string wait_for_others =
            parallel >= 4 ? "n=0; while [ ! -e started.3 ] && [ $n -lt 500 ]; do sleep 0.01; "
                            "n=$((n+1)); done; [ -e started.3 ] || exit 1; "
                          : "";
        JobSteps steps = logging_steps(count, log, "", no_index, no_index);
        // The replacement start below calls the original through this copy; calling steps.start
        // there would recurse into itself.
        const JobSteps plain = steps;
        steps.start = [&](std::size_t index) -> pid_t {
            if (index == 0 && !wait_for_others.empty()) {
                // Job 0 keeps the same log entries as the ordinary start, because finish will
                // lower `running` for it too.
                log.started.push_back(index);
                log.most_running = std::max(log.most_running, ++log.running);
                const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                // After 500 sleeps of 0.01 s the command gives up with status 1 and no done.0, so
                // a run without overlap fails the test instead of hanging.
                const pid_t pid = start_command(wait_for_others + "touch done.0", output, inherited());
                ::close(output);
                return pid;
            }
            return plain.start(index);
        };
        EXPECT_TRUE(run_jobs_in_order(count, parallel, steps)) << parallel;
        EXPECT_EQ(log.started, indices(0, count)) << parallel;
        EXPECT_EQ(log.finished, indices(0, count)) << parallel;
        EXPECT_TRUE(log.discarded.empty()) << parallel;
        EXPECT_EQ(log.most_running, std::min<std::size_t>(parallel, count)) << parallel;
        EXPECT_TRUE(log.ended_before_finish) << parallel;
    }
}

TEST(PageRunner, AStoppedRunWaitsForItsCommandsAndDiscardsTheirJobs)
{
    // Discarded jobs are listed in the order of the discard calls. With two at once and job 3
    // failing to start, jobs 0 and 1 have finished and job 2 still runs: 3 is discarded first,
    // then 2.
    const struct {
        const char* name;
        unsigned parallel;
        std::size_t stop_at;        // finish gives false here
        std::size_t fail_start_at;  // start gives -1 here
        std::vector<std::size_t> finished;
        std::vector<std::size_t> discarded;
    } cases[] = {
        {"finish stops, three at once", 3, 2, no_index, {0, 1, 2}, {3, 4}},
        {"finish stops, one at a time", 1, 2, no_index, {0, 1, 2}, {}},
        {"first job stops", 4, 0, no_index, {0}, {1, 2, 3}},
        {"start fails, two at once", 2, no_index, 3, {0, 1}, {3, 2}},
        {"start fails at once", 2, no_index, 0, {}, {0}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ScopedCurrentDir here(dir.path);
        JobLog log;
        EXPECT_FALSE(run_jobs_in_order(8, c.parallel,
                                       logging_steps(8, log, "", c.stop_at, c.fail_start_at)))
            << c.name;
        EXPECT_EQ(log.finished, c.finished) << c.name;
        EXPECT_EQ(log.discarded, c.discarded) << c.name;
        EXPECT_EQ(log.running, 0U) << c.name;
        EXPECT_TRUE(log.ended_before_finish) << c.name;
        // Nothing runs on after the runner has returned.
        for (std::size_t i = 0; i < 8; ++i) {
            // A command left running or cut short would have its started file without its done
            // file.
            EXPECT_EQ(fs::exists("started." + std::to_string(i)), fs::exists(done_file(i)))
                << c.name << " " << i;
        }
    }
}

}  // namespace
}  // namespace vorska
