#include "driver/common/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vorska {
namespace {

constexpr const char* current_directory = ".";
constexpr const char* waiting_text = "waiting for another run in this directory";
constexpr const char* failure_text = "cannot lock the current directory";

// Errors of flock that mean the file system has no such locks: ENOLCK and
// EOPNOTSUPP from network file systems, ENOSYS from Lustre mounted without
// flock support.  EINVAL stands for an invalid operation and is a failure.
constexpr int unsupported_lock_errors[] = {ENOLCK, EOPNOTSUPP, ENOSYS};

// flock, retried while a signal interrupts it.
int flock_retrying(int descriptor, int operation)
{
    int result = 0;
    do {
        result = ::flock(descriptor, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

bool is_lock_unsupported(int error)
{
    for (const int unsupported : unsupported_lock_errors) {
        if (error == unsupported) {
            return true;
        }
    }
    return false;
}

DirectoryLock lock_directory(const char* path, const std::function<void()>& on_wait)
{
    DirectoryLock lock;
    int descriptor = -1;
    do {
        descriptor = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        lock.error = errno;
        return lock;
    }
    int result = flock_retrying(descriptor, LOCK_EX | LOCK_NB);
    if (result != 0 && errno == EWOULDBLOCK) {
        if (on_wait) {
            on_wait();
        }
        result = flock_retrying(descriptor, LOCK_EX);
    }
    if (result != 0) {
        lock.error = errno;
        lock.state = is_lock_unsupported(lock.error) ? LockState::unsupported : LockState::failed;
        ::close(descriptor);
        return lock;
    }
    lock.state = LockState::held;
    lock.descriptor = descriptor;
    return lock;
}

HeldDirectory::~HeldDirectory()
{
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

std::optional<HeldDirectory> lock_current_directory(const char* program, std::FILE* messages,
                                                    bool tell_waiting)
{
    std::function<void()> on_wait;
    if (program != nullptr && tell_waiting) {
        on_wait = [program, messages] {
            std::fprintf(messages, "%s: %s\n", program, waiting_text);
            std::fflush(messages);
        };
    }
    DirectoryLock lock = lock_directory(current_directory, on_wait);
    // The assembler runs inherit the descriptor on purpose: a run killed
    // while the assembler writes its work files keeps the directory until
    // that assembler run is over too.
    if (lock.state == LockState::held && ::fcntl(lock.descriptor, F_SETFD, 0) != 0) {
        lock.error = errno;
        lock.state = LockState::failed;
        ::close(lock.descriptor);
    }
    if (lock.state == LockState::failed && program != nullptr) {
        std::fprintf(messages, "%s: %s: %s\n", program, failure_text, std::strerror(lock.error));
    }
    if (lock.state == LockState::failed) {
        return std::nullopt;
    }
    return std::optional<HeldDirectory>(std::in_place, lock.descriptor);
}

}  // namespace vorska
