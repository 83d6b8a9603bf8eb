/*
 * Takes flock locks on fresh directories and checks who gets them, who has to wait and which
 * errors count as failures. Locks taken through separate opens exclude each other even within one
 * process, so one process can play both runs, with a second thread for the request that blocks. A
 * DirectoryLock has no destructor, so its descriptor is closed by hand, while HeldDirectory closes
 * its own.
 */
#include "driver/common/directory_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(DirectoryLock, HeldOnTheDirectoryItselfUntilItsDescriptorCloses)
{
    TempDir dir;
    const DirectoryLock lock = lock_directory(dir.path.c_str());
    ASSERT_EQ(lock.state, LockState::held);
    ASSERT_GE(lock.descriptor, 0);
    EXPECT_TRUE(fs::is_empty(dir.path)) << "no lock file appears";
    EXPECT_NE(::fcntl(lock.descriptor, F_GETFD) & FD_CLOEXEC, 0)
        << "a bare lock is not passed on to commands";
    EXPECT_FALSE(testing::directory_lock_is_free(dir.path));
    ::close(lock.descriptor);
    EXPECT_TRUE(testing::directory_lock_is_free(dir.path));
}

TEST(DirectoryLock, RunLockLastsWhileItLivesAndPassesToCommands)
{
    TempDir dir;
    testing::ScopedCurrentDir in(dir.path);
    for (int run = 0; run < 2; ++run) {  // a second run in one process must not wait for the first
        // Destroyed at the end of each round, which closes the descriptor; were it left open, the
        // second round would block here.
        const std::optional<HeldDirectory> lock = lock_current_directory();
        ASSERT_TRUE(lock.has_value());
        ASSERT_GE(lock->descriptor, 0);
        EXPECT_EQ(::fcntl(lock->descriptor, F_GETFD) & FD_CLOEXEC, 0)
            << "the assembler runs share the run's lock";
        EXPECT_FALSE(testing::directory_lock_is_free(dir.path));
    }
    EXPECT_TRUE(testing::directory_lock_is_free(dir.path));
}

// Raised by the waiting thread while the test's own thread polls it, hence atomic; tests that
// count set it to 0 first.
std::atomic<int> waits{0};

void count_wait()
{
    ++waits;
}

TEST(DirectoryLock, SecondLockWaitsForTheFirstAndSaysSoOnce)
{
    TempDir dir;
    const DirectoryLock first = lock_directory(dir.path.c_str());
    ASSERT_EQ(first.state, LockState::held);
    waits = 0;
    DirectoryLock second;
    std::atomic<bool> second_done{false};
    std::thread waiter([&] {
        second = lock_directory(dir.path.c_str(), count_wait);
        second_done = true;
    });
    // Until the second request stands blocked in the kernel (20 s at most).
    const auto start = std::chrono::steady_clock::now();
    // The callback runs before the blocking flock call, so a count above 0 alone doesn't show that
    // the thread is blocked; the kernel must report it too. An early grant or the time limit also
    // ends the loop, and the checks below tell which.
    while (!second_done && !(waits > 0 && testing::waits_for_flock(::getpid())) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(second_done) << "the second lock was granted while the first was held";
    EXPECT_TRUE(testing::waits_for_flock(::getpid())) << "the second lock does not wait";
    ::close(first.descriptor);
    // The close above lets the thread's flock return; `second` may be read only after the join, as
    // the thread writes it without a lock.
    waiter.join();
    EXPECT_EQ(second.state, LockState::held);
    EXPECT_EQ(waits, 1);
    ::close(second.descriptor);
}

TEST(DirectoryLock, OtherDirectoriesDoNotWait)
{
    TempDir one;
    TempDir two;
    waits = 0;
    // Both first, non-blocking attempts succeed, so the callback is never reached.
    const DirectoryLock first = lock_directory(one.path.c_str(), count_wait);
    const DirectoryLock second = lock_directory(two.path.c_str(), count_wait);
    EXPECT_EQ(first.state, LockState::held);
    EXPECT_EQ(second.state, LockState::held);
    EXPECT_EQ(waits, 0);
    ::close(first.descriptor);
    ::close(second.descriptor);
}

TEST(DirectoryLock, PathThatIsNoDirectoryFails)
{
    TempDir dir;
    testing::write_text(dir.path / "file", "text");
    const struct {
        fs::path path;
        int error;
    } cases[] = {{dir.path / "file", ENOTDIR}, {dir.path / "missing", ENOENT}};
    for (const auto& c : cases) {
        const DirectoryLock lock = lock_directory(c.path.c_str());
        EXPECT_EQ(lock.state, LockState::failed) << c.path;
        EXPECT_EQ(lock.error, c.error) << c.path;
        // The open failed before a lock was tried, so the descriptor keeps its default and there
        // is nothing to close.
        EXPECT_EQ(lock.descriptor, -1) << c.path;
    }
}

TEST(DirectoryLock, OnlyAFileSystemWithoutLocksLetsARunGoOnUnlocked)
{
    // EWOULDBLOCK means another holder and EINTR a retry, so neither may let a run go on without
    // the lock.
    const struct {
        int error;
        bool unsupported;
    } cases[] = {{ENOLCK, true}, {EOPNOTSUPP, true}, {ENOSYS, true}, {EINVAL, false},
                 {EBADF, false}, {EACCES, false},    {EIO, false},   {EWOULDBLOCK, false},
                 {EINTR, false}, {0, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_lock_unsupported(c.error), c.unsupported) << c.error;
    }
}

}  // namespace
}  // namespace vorska
