// The front end's system calls through the C library, where zmac is not
// linked without it (other processors, the sanitizer builds).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tools/zmac/kernel.h"

namespace vorska::zmac::kernel {
namespace {

// Gives the front end its system calls by way of the C library's wrappers, with results in the
// kernel's own form. Each wrapper that can fail passes its result through result_of, which folds
// errno into the returned value, so callers never look at errno. Signal sets are the one type that
// needs translating: library_set and kernel_set carry them between the 64-bit mask and sigset_t,
// for signal actions and the signal mask alike.
constexpr int highest_signal = 64;

// The C library's result as the kernel's: the error number negated.
long result_of(long result)
{
    // The wrapper has just returned, so errno still belongs to it. Opening a missing file gives -1
    // with errno ENOENT (2), and the caller gets -2.
    return result < 0 ? -errno : result;
}

sigset_t library_set(const SignalSet& set)
{
    sigset_t library;
    sigemptyset(&library);
    // Signals count from 1 and bits from 0, so the loop runs from 1 to 64: a set holding only
    // SIGINT (2) has bits 0b10.
    for (int signal = 1; signal <= highest_signal; ++signal) {
        if (set.has(signal)) {
            sigaddset(&library, signal);
        }
    }
    return library;
}

SignalSet kernel_set(const sigset_t& library)
{
    SignalSet set;
    for (int signal = 1; signal <= highest_signal; ++signal) {
        // Compared with 1 because sigismember gives -1 for a number it does not accept, which a
        // plain truth test would take for membership.
        if (sigismember(&library, signal) == 1) {
            set.add(signal);
        }
    }
    return set;
}

}  // namespace

long open_file(const char* path, int flags, int mode)
{
    return result_of(::open(path, flags, mode));
}

long close_file(int descriptor)
{
    return result_of(::close(descriptor));
}

long read_file(int descriptor, void* data, std::size_t size)
{
    return result_of(::read(descriptor, data, size));
}

long write_file(int descriptor, const void* data, std::size_t size)
{
    return result_of(::write(descriptor, data, size));
}

long write_pieces(int descriptor, const iovec* pieces, int count)
{
    return result_of(::writev(descriptor, pieces, count));
}

long unlink_file(const char* path)
{
    return result_of(::unlink(path));
}

long rename_file(const char* from, const char* to)
{
    return result_of(::rename(from, to));
}

long make_pipe(int descriptors[2], int flags)
{
    return result_of(::pipe2(descriptors, flags));
}

long control_file(int descriptor, int command, long argument)
{
    return result_of(::fcntl(descriptor, command, argument));
}

long poll_files(pollfd* files, unsigned long count, int timeout)
{
    return result_of(::poll(files, count, timeout));
}

long fork_process()
{
    return result_of(::fork());
}

long execute(const char* path, char* const arguments[], char* const environment[])
{
    return result_of(::execve(path, arguments, environment));
}

long wait_unreaped(pid_t pid)
{
    // waitid fills this in, but only its result is used. WNOWAIT keeps the ended child as a
    // zombie, so its process id can't pass to another process before reap collects it.
    siginfo_t info{};
    return result_of(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
}

long reap(pid_t pid, int* status)
{
    // Without WUNTRACED a child that is merely stopped is not reported; the wait goes on until it
    // ends.
    return result_of(::waitpid(pid, status, 0));
}

long send_signal(pid_t pid, int signal)
{
    return result_of(::kill(pid, signal));
}

long process_id()
{
    return ::getpid();
}

long set_signal_action(int signal, const SignalAction* action, SignalAction* previous)
{
    struct sigaction given {};
    if (action != nullptr) {
        given.sa_handler = action->handler;
        given.sa_flags = static_cast<int>(action->flags);
        given.sa_mask = library_set(action->mask);
    }
    struct sigaction old {};
    // A null action must reach sigaction as null: passing the zeroed `given` would install the
    // default action. The old action lands in a local first, so `previous` is untouched on
    // failure.
    const long result = result_of(::sigaction(signal, action != nullptr ? &given : nullptr, &old));
    if (result == 0 && previous != nullptr) {
        *previous = {old.sa_handler, static_cast<unsigned long>(old.sa_flags),
                     kernel_set(old.sa_mask)};
    }
    return result;
}

long set_signal_mask(int how, const SignalSet* mask, SignalSet* previous)
{
    // The empty set only gives `given` a value when there is no mask; sigprocmask then gets null
    // and changes nothing, whatever `how` says.
    const sigset_t given = mask != nullptr ? library_set(*mask) : sigset_t{};
    sigset_t old;
    sigemptyset(&old);
    const long result = result_of(::sigprocmask(how, mask != nullptr ? &given : nullptr, &old));
    if (result == 0 && previous != nullptr) {
        *previous = kernel_set(old);
    }
    return result;
}

// _exit runs no atexit handlers and flushes no stdio buffers, so a forked child can't repeat work
// inherited from its parent.
void exit_process(int status)
{
    ::_exit(status);
}

}  // namespace vorska::zmac::kernel
