#include "system/descriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;

std::atomic<int> signals_taken{0};

void count_signal(int)
{
    ++signals_taken;
}

// SIGUSR1 counted, and system calls it interrupts not restarted: they fail
// with EINTR, as under any handler installed without SA_RESTART.
struct InterruptingSignal {
    InterruptingSignal()
    {
        struct sigaction action {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &saved);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &saved, nullptr); }
    struct sigaction saved {};
};

// True once the thread `tid` of this process sleeps in the kernel.
bool is_asleep(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

// Waits until the thread `tid` sleeps, signals it, waits until it took the
// signal and sleeps again: its call was interrupted and made again.  Stops
// waiting once the thread's call returned (`done`).
void interrupt_while_asleep(pid_t tid, pthread_t thread, const std::atomic<bool>& done)
{
    while (!done && !is_asleep(tid)) {
        std::this_thread::yield();
    }
    const int before = signals_taken;
    pthread_kill(thread, SIGUSR1);
    while (!done && (signals_taken == before || !is_asleep(tid))) {
        std::this_thread::yield();
    }
}

TEST(DescriptorIo, ReadAndWriteGoOnAfterASignalInterruptsThem)
{
    const InterruptingSignal signal;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Descriptor read_end(ends[0]);
    Descriptor write_end(ends[1]);

    // A read that waits for bytes, interrupted twice.
    std::atomic<pid_t> reader_tid{0};
    std::atomic<bool> read_done{false};
    long got = 0;
    char received[4] = {};
    std::thread reader([&] {
        reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        got = read_some(read_end.fd, received, sizeof received);
        read_done = true;
    });
    while (reader_tid == 0) {
        std::this_thread::yield();
    }
    interrupt_while_asleep(reader_tid, reader.native_handle(), read_done);
    interrupt_while_asleep(reader_tid, reader.native_handle(), read_done);
    EXPECT_EQ(::write(write_end.fd, "Z80!", 4), 4);
    reader.join();
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::string(received, 4), "Z80!");

    // A write into a full pipe, interrupted before it could take a byte,
    // then far longer than the pipe holds.
    std::vector<char> sent;
    const int flags = ::fcntl(write_end.fd, F_GETFL);
    ASSERT_EQ(::fcntl(write_end.fd, F_SETFL, flags | O_NONBLOCK), 0);
    while (::write(write_end.fd, "f", 1) == 1) {
        sent.push_back('f');
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(write_end.fd, F_SETFL, flags), 0);
    const std::vector<char> more(1 << 20, 'x');
    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> write_done{false};
    bool written = false;
    std::thread writer([&] {
        writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        written = write_all(write_end.fd, more.data(), more.size());
        write_done = true;
        write_end.close();  // the reader below sees the end
    });
    while (writer_tid == 0) {
        std::this_thread::yield();
    }
    interrupt_while_asleep(writer_tid, writer.native_handle(), write_done);
    sent.insert(sent.end(), more.begin(), more.end());
    std::vector<char> drained;
    char chunk[4096];
    while (drained.size() < sent.size()) {
        const long n = read_some(read_end.fd, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        drained.insert(drained.end(), chunk, chunk + n);
    }
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(drained, sent);
}

TEST(DescriptorIo, ErrorsAndTheEndAreTold)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Descriptor read_end(ends[0]);
    {
        Descriptor write_end(ends[1]);
        EXPECT_TRUE(write_all(write_end.fd, "", 0));
        EXPECT_TRUE(write_end.close());
        EXPECT_EQ(write_end.fd, -1);
    }
    char byte = 0;
    EXPECT_EQ(read_some(read_end.fd, &byte, 1), 0);  // every writer gone: the end
    EXPECT_EQ(read_some(-1, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(write_all(-1, "x", 1));
    EXPECT_EQ(errno, EBADF);
}

// Every name of a file this process holds open for writing leads to its
// descriptor; a file held only for reading, or another file, to none.
TEST(OpenDescriptorOf, FindsTheFileByAnyOfItsNames)
{
    testing::TempDir dir;
    const fs::path held = dir.path / "held";
    testing::write_text(held, "");
    testing::write_text(dir.path / "read", "");
    fs::create_hard_link(held, dir.path / "link");
    const Descriptor writing(::open(held.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    const Descriptor reading(::open((dir.path / "read").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(writing.fd >= 0 && reading.fd >= 0);
    const int descriptor = writing.fd;
    const std::string by_number = "/proc/self/fd/" + std::to_string(descriptor);
    const std::string by_dev_fd = "/dev/fd/" + std::to_string(descriptor);
    for (const std::string& name :
         {held.string(), (dir.path / "link").string(), by_number, by_dev_fd}) {
        EXPECT_EQ(open_descriptor_of(name.c_str()), descriptor) << name;
    }
    EXPECT_EQ(open_descriptor_of((dir.path / "read").c_str()), -1);
    EXPECT_EQ(open_descriptor_of((dir.path / "missing").c_str()), -1);
}

}  // namespace
}  // namespace vorska
