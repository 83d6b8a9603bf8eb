// The system calls the zmac front end makes, and nothing else of the C
// library: zmac is linked without one where kernel_raw.cpp serves the
// processor (a process then starts in a fraction of the time the C library's
// start-up takes), and through the C library everywhere else
// (kernel_hosted.cpp), as in the sanitizer builds.
//
// Every call gives what the kernel gives: a result >= 0, or minus the error
// number.  None retries on EINTR.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace vorska::zmac::kernel {

// A set of signals as the kernel holds one: bit n - 1 for signal n.
struct SignalSet {
    std::uint64_t bits = 0;
    void add(int signal) { bits |= std::uint64_t{1} << (signal - 1); }
    bool has(int signal) const { return (bits >> (signal - 1) & 1) != 0; }
};

using SignalHandler = void (*)(int);

// What a signal does: `handler` is a function, SIG_DFL or SIG_IGN; `flags`
// are SA_ flags (SA_RESTART).
struct SignalAction {
    SignalHandler handler = nullptr;
    unsigned long flags = 0;
    SignalSet mask;
};

long open_file(const char* path, int flags, int mode);
long close_file(int descriptor);
long read_file(int descriptor, void* data, std::size_t size);
long write_file(int descriptor, const void* data, std::size_t size);
long write_pieces(int descriptor, const iovec* pieces, int count);
long unlink_file(const char* path);
long rename_file(const char* from, const char* to);
long make_pipe(int descriptors[2], int flags);
long control_file(int descriptor, int command, long argument);
long poll_files(pollfd* files, unsigned long count, int timeout);

// A new process, as fork(2): 0 in the child, the child's id in the caller.
long fork_process();
// Runs `path` in this process; returns only on failure.
long execute(const char* path, char* const arguments[], char* const environment[]);
// Waits until `pid` ends, leaving it unreaped.
long wait_unreaped(pid_t pid);
// Reaps `pid`; its wait status in `status`.
long reap(pid_t pid, int* status);
long send_signal(pid_t pid, int signal);
long process_id();
// `previous` may be null, and so may `action` (which then only reads).
long set_signal_action(int signal, const SignalAction* action, SignalAction* previous);
long set_signal_mask(int how, const SignalSet* mask, SignalSet* previous);
[[noreturn]] void exit_process(int status);

}  // namespace vorska::zmac::kernel
