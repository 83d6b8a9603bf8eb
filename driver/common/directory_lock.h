// The lock that makes runs in one directory take turns.  Every run writes
// its work files under fixed names into the current directory, so a run
// holds an exclusive advisory lock on the directory itself for as long as it
// lives; a second run in the same directory waits until the first has ended.
// The lock is taken on a descriptor of the directory, so no file appears in
// it.  The assembler runs of a run share the descriptor, so the lock lasts
// until the last process of the run has ended, however it ends: a run killed
// while its assembler still writes work files keeps the next run waiting
// only until that assembler run is over.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>

namespace vorska {

enum class LockState {
    held,         // the lock is ours until the descriptor is closed
    unsupported,  // the file system can't lock; the run goes on unlocked
    failed,       // the directory can't be opened or the lock went wrong
};

struct DirectoryLock {
    LockState state = LockState::failed;
    int descriptor = -1;  // the directory, open and close-on-exec while held
    int error = 0;        // errno of a failure or of the refused lock
};

// True for the errors with which a file system refuses to lock at all, as
// opposed to a lock that went wrong.
bool is_lock_unsupported(int error);

// Opens the directory `path` and takes an exclusive lock on it, waiting as
// long as another process holds one; calls `on_wait`, when given, once
// before it waits.  A lock that is held lasts until `descriptor` is closed.
DirectoryLock lock_directory(const char* path, const std::function<void()>& on_wait = {});

// The lock of a run on its current directory: held while this lives (and
// while the commands the run started live), released when it goes.  Holds
// no descriptor where the file system can't lock.
struct HeldDirectory {
    int descriptor = -1;

    HeldDirectory() = default;
    explicit HeldDirectory(int held) : descriptor(held) {}
    HeldDirectory(HeldDirectory&& other) noexcept : descriptor(other.descriptor)
    {
        other.descriptor = -1;
    }
    HeldDirectory(const HeldDirectory&) = delete;
    HeldDirectory& operator=(const HeldDirectory&) = delete;
    HeldDirectory& operator=(HeldDirectory&&) = delete;
    ~HeldDirectory();
};

// Locks the current directory for the run and the commands it starts, until
// the result goes; nothing when the run must fail.  With `program` given, a
// failure is told on `messages` under its name, and a wait too unless
// `tell_waiting` is false; without, nothing is printed.
std::optional<HeldDirectory> lock_current_directory(const char* program = nullptr,
                                                    std::FILE* messages = stderr,
                                                    bool tell_waiting = true);

}  // namespace vorska
