// The front end's system calls made straight to the Linux kernel on x86-64,
// without the C library.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "tools/zmac/kernel.h"

namespace vorska::zmac::kernel {
namespace {

// Makes each system call with the processor's syscall instruction, through call(). The kernel
// already answers with a result or a negated error number, so that value goes back as it is and
// errno plays no part. Pointers travel as integers made by word(), which is why a long and a
// pointer must both be 8 bytes. Signal masks are handed over directly as 64-bit words, while
// signal actions are first put into the kernel's layout and given a restorer to return through.
static_assert(sizeof(long) == 8 && sizeof(void*) == 8, "x86-64 system calls");

long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    long result;
    // The fourth and fifth arguments go in r10 and r8, which have no constraint letter of their
    // own, hence the register variables. rcx can't carry the fourth as in an ordinary call,
    // because syscall overwrites it.
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    // The instruction leaves the return address in rcx and the flags in r11. The memory clobber is
    // needed because the kernel reads and writes through pointers that the compiler sees only as
    // integers.
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return result;
}

template <typename T>
long word(T* pointer)
{
    return reinterpret_cast<long>(pointer);
}

// The kernel's struct sigaction on x86-64: a handler always returns through
// a restorer of the caller's.
struct KernelAction {
    // The order of the fields is the kernel's and differs from the C library's struct sigaction;
    // it must not change.
    SignalHandler handler;
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};
// Added to the flags when an action is set and taken out when one is read back: SA_RESTART
// (0x10000000) goes in as 0x14000000 and comes back as 0x10000000.
constexpr unsigned long restorer_flag = 0x04000000;  // SA_RESTORER

// A handler's return lands here. It has to be bare assembly: rt_sigreturn finds the saved state at
// the stack pointer, which a compiled function's prologue could move. hlt faults in user mode, so
// execution can't run on past a failed return.
extern "C" void vorska_zmac_signal_return();
__asm__(
    ".text\n"
    ".type vorska_zmac_signal_return, @function\n"
    "vorska_zmac_signal_return:\n"
    "\tmov $15, %eax\n"  // rt_sigreturn
    "\tsyscall\n"
    "\thlt\n");

}  // namespace

long open_file(const char* path, int flags, int mode)
{
    return call(SYS_openat, AT_FDCWD, word(path), flags, mode);
}

long close_file(int descriptor)
{
    return call(SYS_close, descriptor);
}

long read_file(int descriptor, void* data, std::size_t size)
{
    return call(SYS_read, descriptor, word(data), static_cast<long>(size));
}

long write_file(int descriptor, const void* data, std::size_t size)
{
    return call(SYS_write, descriptor, word(data), static_cast<long>(size));
}

long write_pieces(int descriptor, const iovec* pieces, int count)
{
    return call(SYS_writev, descriptor, word(pieces), count);
}

long unlink_file(const char* path)
{
    // With flags 0 this removes a name as unlink does and refuses a directory; AT_REMOVEDIR would
    // be needed for one.
    return call(SYS_unlinkat, AT_FDCWD, word(path), 0);
}

long rename_file(const char* from, const char* to)
{
    return call(SYS_renameat, AT_FDCWD, word(from), AT_FDCWD, word(to));
}

long make_pipe(int descriptors[2], int flags)
{
    return call(SYS_pipe2, word(descriptors), flags);
}

long control_file(int descriptor, int command, long argument)
{
    return call(SYS_fcntl, descriptor, command, argument);
}

long poll_files(pollfd* files, unsigned long count, int timeout)
{
    return call(SYS_poll, word(files), static_cast<long>(count), timeout);
}

long fork_process()
{
    return call(SYS_fork);
}

long execute(const char* path, char* const arguments[], char* const environment[])
{
    return call(SYS_execve, word(path), word(arguments), word(environment));
}

long wait_unreaped(pid_t pid)
{
    siginfo_t info{};
    // The raw call takes a fifth argument, for resource usage, which the C library's waitid lacks;
    // 0 asks for none.
    return call(SYS_waitid, P_PID, pid, word(&info), WEXITED | WNOWAIT, 0);
}

long reap(pid_t pid, int* status)
{
    return call(SYS_wait4, pid, word(status), 0, 0);
}

long send_signal(pid_t pid, int signal)
{
    return call(SYS_kill, pid, signal);
}

long process_id()
{
    return call(SYS_getpid);
}

long set_signal_action(int signal, const SignalAction* action, SignalAction* previous)
{
    KernelAction given{};
    if (action != nullptr) {
        given = {action->handler, action->flags | restorer_flag, vorska_zmac_signal_return,
                 action->mask.bits};
    }
    KernelAction old{};
    // The last argument is the mask's size, 8 bytes; the kernel rejects any other size with
    // EINVAL.
    const long result = call(SYS_rt_sigaction, signal, action != nullptr ? word(&given) : 0,
                             word(&old), sizeof old.mask);
    if (result == 0 && previous != nullptr) {
        *previous = {old.handler, old.flags & ~restorer_flag, {old.mask}};
    }
    return result;
}

long set_signal_mask(int how, const SignalSet* mask, SignalSet* previous)
{
    // The kernel writes the old mask straight into `previous`. sizeof does not evaluate its
    // operand, so a null `mask` is fine there.
    return call(SYS_rt_sigprocmask, how, mask != nullptr ? word(&mask->bits) : 0,
                previous != nullptr ? word(&previous->bits) : 0, sizeof mask->bits);
}

void exit_process(int status)
{
    // exit_group does not come back, but the compiler can't know that of call(); the loop keeps
    // the [[noreturn]] promise.
    for (;;) {
        call(SYS_exit_group, status);
    }
}

}  // namespace vorska::zmac::kernel
