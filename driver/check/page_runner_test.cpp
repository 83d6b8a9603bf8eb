#include "driver/check/page_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCurrentDir;
using testing::TempDir;

TEST(PageRunner, AvailableProcessorsAreThoseTheProcessMayUse)
{
    const testing::CommandResult nproc = testing::run_in(fs::current_path(), "nproc");
    ASSERT_EQ(nproc.status, 0);
    const unsigned long expected = std::min<unsigned long>(std::stoul(nproc.output), max_jobs);
    EXPECT_EQ(available_processors(), expected);
}

TEST(PageRunner, PageFilesAreNamedAfterTheRunAndThePage)
{
    const PageFiles files = page_files("Tq7x0Kz2", 0x7F);
    EXPECT_EQ(files.variant, "vorska-check-Tq7x0Kz2-7F.a");
    EXPECT_EQ(files.image, "vorska-check-Tq7x0Kz2-7F.bin");
    EXPECT_EQ(files.symbols, "vorska-check-Tq7x0Kz2-7F.lst");
    EXPECT_EQ(files.messages, "vorska-check-Tq7x0Kz2-7F.log");
    EXPECT_EQ(page_files("Tq7x0Kz2", 2).variant, "vorska-check-Tq7x0Kz2-02.a");
    EXPECT_EQ(source_copy_name("Tq7x0Kz2"), "vorska-check-Tq7x0Kz2.src");
}

TEST(PageRunner, RunTagsAreLettersAndDigitsAndDifferFromRunToRun)
{
    std::set<std::string> seen;
    constexpr int tags = 1000;
    for (int i = 0; i < tags; ++i) {
        const std::string tag = make_run_tag();
        ASSERT_EQ(tag.size(), run_tag_length);
        for (const char c : tag) {
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) != 0) << tag;
        }
        seen.insert(tag);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(tags));
}

// A run of `count` jobs in the current directory.  Job I's command marks
// itself running (run.I), counts the commands running with it into count.I,
// sleeps a little (the later jobs less, so that they end first), and leaves
// done.I as it ends; job 0 may first do `first_command`.  What the runner
// did is noted for the test.
struct JobLog {
    std::vector<std::size_t> started;
    std::vector<std::size_t> finished;
    std::vector<std::size_t> discarded;
    bool ended_before_finish = true;  // done.I was there whenever job I finished or was discarded
    bool within_window = true;        // no job started too far ahead of the last finished
};

std::string done_file(std::size_t index)
{
    return "done." + std::to_string(index);
}

constexpr std::size_t no_index = static_cast<std::size_t>(-1);

JobSteps logging_steps(std::size_t count, unsigned parallel, JobLog& log,
                       const std::string& first_command, std::size_t stop_at,
                       std::size_t fail_start_at)
{
    JobSteps steps;
    steps.start = [=, &log](std::size_t index) -> pid_t {
        if (index == fail_start_at) {
            return -1;
        }
        log.started.push_back(index);
        log.within_window =
            log.within_window && index < log.finished.size() + parallel * pending_jobs_per_command;
        const std::string i = std::to_string(index);
        const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t pid = start_command(
            "touch run." + i + " started." + i + "; ls run.* | wc -l >count." + i + "; " +
                (index == 0 ? first_command : "") + "sleep 0.0" + std::to_string(count - index) +
                "; rm run." + i + "; touch " + done_file(index),
            output, testing::inherited_environment());
        ::close(output);
        return pid;
    };
    steps.finish = [&log, stop_at](std::size_t index, int status) {
        log.finished.push_back(index);
        log.ended_before_finish = log.ended_before_finish && fs::exists(done_file(index)) &&
                                  WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return index != stop_at;
    };
    steps.discard = [&log](std::size_t index) {
        const bool was_started =
            std::find(log.started.begin(), log.started.end(), index) != log.started.end();
        log.ended_before_finish =
            log.ended_before_finish && (!was_started || fs::exists(done_file(index)));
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

// The most commands that ran at once, as they counted themselves.
std::size_t most_at_once(std::size_t count)
{
    std::size_t most = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path file = "count." + std::to_string(i);
        if (fs::exists(file)) {
            most = std::max<std::size_t>(most, std::stoul(testing::read_text(file)));
        }
    }
    return most;
}

TEST(PageRunner, JobsFinishInOrderWithAtMostParallelCommandsRunning)
{
    constexpr std::size_t count = 9;
    for (const unsigned parallel : {1U, 2U, 4U, 16U}) {
        TempDir dir;
        ScopedCurrentDir here(dir.path);
        JobLog log;
        // With four or more at once, job 0 waits until job 3 has started: it
        // ends only when the commands really overlap.
        const std::string wait_for_job_3 =
            parallel >= 4 ? "n=0; while [ ! -e started.3 ] && [ $n -lt 500 ]; do sleep 0.01; "
                            "n=$((n+1)); done; [ -e started.3 ] || exit 1; "
                          : "";
        EXPECT_TRUE(run_jobs_in_order(
            count, parallel,
            logging_steps(count, parallel, log, wait_for_job_3, no_index, no_index)))
            << parallel;
        EXPECT_EQ(log.started, indices(0, count)) << parallel;
        EXPECT_EQ(log.finished, indices(0, count)) << parallel;
        EXPECT_TRUE(log.discarded.empty()) << parallel;
        EXPECT_TRUE(log.ended_before_finish) << parallel;
        EXPECT_TRUE(log.within_window) << parallel;
        EXPECT_GE(most_at_once(count), 1U) << parallel;
        EXPECT_LE(most_at_once(count), parallel) << parallel;
    }
}

TEST(PageRunner, ACommandThatEndsEarlyMakesRoomForTheNext)
{
    // Job 0 runs until job 2 has started: with two at once, job 2 can start
    // only in the place of job 1, which ends first.
    TempDir dir;
    ScopedCurrentDir here(dir.path);
    JobLog log;
    const std::string wait_for_job_2 =
        "n=0; while [ ! -e started.2 ] && [ $n -lt 500 ]; do sleep 0.01; n=$((n+1)); done; "
        "[ -e started.2 ] || exit 1; ";
    EXPECT_TRUE(
        run_jobs_in_order(4, 2, logging_steps(4, 2, log, wait_for_job_2, no_index, no_index)));
    EXPECT_EQ(log.finished, indices(0, 4));
    EXPECT_TRUE(log.ended_before_finish);
    EXPECT_LE(most_at_once(4), 2U);
}

TEST(PageRunner, AStoppedRunWaitsForItsCommandsAndDiscardsTheirJobs)
{
    constexpr std::size_t count = 12;
    const struct {
        const char* name;
        unsigned parallel;
        std::size_t stop_at;        // finish gives false here
        std::size_t fail_start_at;  // start gives -1 here
    } cases[] = {
        {"finish stops, three at once", 3, 2, no_index},
        {"finish stops, one at a time", 1, 2, no_index},
        {"first job stops", 4, 0, no_index},
        {"start fails, two at once", 2, no_index, 3},
        {"start fails, one at a time", 1, no_index, 3},
        {"start fails at once", 2, no_index, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ScopedCurrentDir here(dir.path);
        JobLog log;
        EXPECT_FALSE(run_jobs_in_order(
            count, c.parallel,
            logging_steps(count, c.parallel, log, "", c.stop_at, c.fail_start_at)))
            << c.name;
        // Jobs started in order; a failed start is discarded first, then
        // every job started and not finished, each once.
        EXPECT_EQ(log.started, indices(0, log.started.size())) << c.name;
        if (c.stop_at != no_index) {
            EXPECT_EQ(log.finished, indices(0, c.stop_at + 1)) << c.name;
        } else {
            // The jobs before the failed start that had ended in time.
            EXPECT_EQ(log.finished, indices(0, log.finished.size())) << c.name;
            EXPECT_LE(log.finished.size(), c.fail_start_at) << c.name;
        }
        std::vector<std::size_t> expected_discarded;
        if (c.fail_start_at != no_index) {
            expected_discarded.push_back(c.fail_start_at);
        }
        for (std::size_t i = log.finished.size(); i < log.started.size(); ++i) {
            expected_discarded.push_back(i);
        }
        EXPECT_EQ(log.discarded, expected_discarded) << c.name;
        if (c.parallel == 1) {
            // One at a time: nothing starts after the job that stops the run.
            EXPECT_EQ(log.started.size(), c.stop_at != no_index ? c.stop_at + 1 : c.fail_start_at)
                << c.name;
        }
        EXPECT_TRUE(log.ended_before_finish) << c.name;
        EXPECT_TRUE(log.within_window) << c.name;
        EXPECT_LE(most_at_once(count), c.parallel) << c.name;
        // Nothing runs on after the runner has returned.
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(fs::exists("started." + std::to_string(i)), fs::exists(done_file(i)))
                << c.name << " " << i;
        }
    }
}

TEST(PageRunner, EachCommandRunsInAProcessGroupOfItsOwn)
{
    TempDir dir;
    ScopedCurrentDir here(dir.path);
    // Each command writes its process group and its own id, which the
    // group of a command started by start_command equals.
    JobSteps steps;
    std::vector<pid_t> pids;
    steps.start = [&pids](std::size_t index) -> pid_t {
        const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const std::string name = "group." + std::to_string(index);
        const pid_t pid = start_command("set -- $(cat /proc/$$/stat); echo $5 $1 >" + name, output,
                                        testing::inherited_environment());
        ::close(output);
        pids.push_back(pid);
        return pid;
    };
    steps.finish = [](std::size_t, int status) {
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    steps.discard = [](std::size_t) {};
    ASSERT_TRUE(run_jobs_in_order(3, 3, steps));
    for (std::size_t i = 0; i < pids.size(); ++i) {
        std::istringstream text(testing::read_text("group." + std::to_string(i)));
        long group = 0;
        long self = 0;
        text >> group >> self;
        EXPECT_EQ(group, self) << i;
        EXPECT_EQ(group, static_cast<long>(pids[i])) << i;
        EXPECT_NE(group, static_cast<long>(::getpgrp())) << i;
    }
}

}  // namespace
}  // namespace vorska
