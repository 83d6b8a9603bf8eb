#include "tools/zmac/front_end.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "driver/common/assembler_command.h"
#include "system/descriptor.h"
#include "system/end_by_signal.h"

extern char** environ;

namespace vorska::zmac {
namespace {

constexpr std::array<int, 4> ending_signals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr std::size_t chunk_size = 64 * 1024;
constexpr int standard_error = 2;
constexpr int highest_standard_descriptor = 2;
constexpr mode_t new_file_mode = 0666;  // less the umask, as the shell's ">"
constexpr const char* descriptor_directory = "/dev/fd/";
constexpr const char* tail_of_failure = "; no image and no symbol table are left\n";

// What the signal handler removes, and the assembler it ends: set while the
// ending signals are blocked or before their handler is installed.
const char* removed_on_signal[2] = {nullptr, nullptr};
volatile sig_atomic_t assembler_pid = 0;

// Ends the assembler (waking it if it is stopped) and waits for it, removes
// the temporary files, then ends this process by `signal`.  Only
// async-signal-safe calls.
extern "C" void on_ending_signal(int signal)
{
    const pid_t pid = assembler_pid;
    if (pid > 0) {
        ::kill(pid, signal);
        ::kill(pid, SIGCONT);
        while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
    }
    for (const char* name : removed_on_signal) {
        if (name != nullptr) {
            ::unlink(name);
        }
    }
    end_by_signal(signal);
}

sigset_t ending_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : ending_signals) {
        sigaddset(&set, signal);
    }
    return set;
}

// Blocks the ending signals for its lifetime, or until released.
struct EndingSignalsHeld {
    sigset_t previous;
    bool held = true;
    EndingSignalsHeld()
    {
        const sigset_t set = ending_signal_set();
        ::sigprocmask(SIG_BLOCK, &set, &previous);
    }
    void release()
    {
        if (held) {
            ::sigprocmask(SIG_SETMASK, &previous, nullptr);
            held = false;
        }
    }
    ~EndingSignalsHeld() { release(); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
};

// Writes `parts` as one message on standard error; nothing allocated.
void say(std::initializer_list<std::string_view> parts)
{
    std::array<iovec, 8> pieces{};
    std::size_t count = 0;
    for (const std::string_view part : parts) {
        if (count == pieces.size()) {
            break;
        }
        pieces[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    while (::writev(standard_error, pieces.data(), static_cast<int>(count)) == -1 &&
           errno == EINTR) {
    }
}

void say_cannot_write(const std::string& name, int error)
{
    say({program_name, ": cannot write ", name, " whole: ", std::strerror(error), tail_of_failure});
}

// Gives each of the standard descriptors that is closed /dev/null, so that
// no pipe or file of this run takes its number.
void open_closed_standard_descriptors()
{
    for (int descriptor = 0; descriptor <= highest_standard_descriptor; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            ::open("/dev/null", O_RDWR);
        }
    }
}

// Handles the ending signals that are not ignored (a signal ignored from
// the start, as nohup leaves SIGHUP, stays ignored), and ignores SIGXFSZ so
// that a write past the file size limit fails with EFBIG; true when SIGXFSZ
// had its default action, which the assembler then gets back.
bool install_signal_actions()
{
    struct sigaction handler {};
    handler.sa_handler = on_ending_signal;
    handler.sa_mask = ending_signal_set();
    handler.sa_flags = SA_RESTART;
    for (const int signal : ending_signals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            ::sigaction(signal, &handler, nullptr);
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous {};
    ::sigaction(SIGXFSZ, &ignore, &previous);
    return previous.sa_handler == SIG_DFL;
}

// Removes `name`; true when it is gone or was never there.
bool remove_file(const std::string& name)
{
    return ::unlink(name.c_str()) == 0 || errno == ENOENT;
}

void remove_partial_files(const OutputNames& names)
{
    remove_file(names.partial_image);
    remove_file(names.partial_listing);
}

// Closes `descriptor`; false when the close reports an error (EINTR
// included: the data's fate is then unknown).
bool close_checked(int& descriptor)
{
    const int closed = ::close(descriptor);
    descriptor = -1;
    return closed == 0;
}

void close_quietly(int& descriptor)
{
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
}

// One output of the assembler: the pipe it writes into, the temporary file
// it is copied into, the name the message gives it.
struct Stream {
    int pipe = -1;
    int file = -1;
    const std::string* name = nullptr;
};

// What copying the two streams came to: the stream that failed and why.
struct CopyFailure {
    const std::string* name = nullptr;
    int error = 0;
};

// Copies what comes down both pipes into the files until both end or a
// read or write fails; the pipes are closed on return either way, so that
// an assembler still writing ends (by SIGPIPE or EPIPE) instead of waiting.
CopyFailure copy_streams(std::array<Stream, 2>& streams)
{
    static char chunk[chunk_size];
    CopyFailure failure;
    std::size_t open = streams.size();
    while (open > 0 && failure.name == nullptr) {
        std::array<pollfd, 2> polled{};
        for (std::size_t i = 0; i < streams.size(); ++i) {
            polled[i] = {streams[i].pipe, POLLIN, 0};  // a closed pipe (-1) is passed over
        }
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = {streams[0].name, errno};
            break;
        }
        for (std::size_t i = 0; i < streams.size() && failure.name == nullptr; ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0) {
                continue;
            }
            const long got = read_some(streams[i].pipe, chunk, sizeof chunk);
            if (got < 0) {
                failure = {streams[i].name, errno};
            } else if (got == 0) {
                close_quietly(streams[i].pipe);
                --open;
            } else if (!write_all(streams[i].file, chunk, static_cast<std::size_t>(got))) {
                failure = {streams[i].name, errno};
            }
        }
    }
    for (Stream& stream : streams) {
        close_quietly(stream.pipe);
    }
    return failure;
}

// The spawn attributes of the assembler: the caller's signal mask, and the
// default action of SIGXFSZ when the caller left it that.
struct AssemblerAttributes {
    posix_spawnattr_t attributes;
    int error = posix_spawnattr_init(&attributes);
    AssemblerAttributes(const sigset_t& mask, bool default_file_size_signal)
    {
        if (error != 0) {
            return;
        }
        sigset_t defaults;
        sigemptyset(&defaults);
        if (default_file_size_signal) {
            sigaddset(&defaults, SIGXFSZ);
        }
        error = posix_spawnattr_setsigmask(&attributes, &mask);
        if (error == 0) {
            error = posix_spawnattr_setsigdefault(&attributes, &defaults);
        }
        if (error == 0) {
            error = posix_spawnattr_setflags(&attributes,
                                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        }
    }
    ~AssemblerAttributes()
    {
        if (error == 0) {
            posix_spawnattr_destroy(&attributes);
        }
    }
    AssemblerAttributes(const AssemblerAttributes&) = delete;
    AssemblerAttributes& operator=(const AssemblerAttributes&) = delete;
};

// Waits for `pid` and gives its exit status as the command interpreter
// would: the code it exited with, or signal_status_base plus the signal that
// ended it.  It is reaped with the ending signals blocked, so that the
// handler never signals a reaped process.
int wait_for_assembler(pid_t pid)
{
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
    EndingSignalsHeld held;
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid, &status, 0)) == -1 && errno == EINTR) {
    }
    assembler_pid = 0;
    if (reaped != pid) {
        return assembler_not_run_status;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return signal_status_base + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

OutputNames output_names(std::string_view source)
{
    const std::size_t dot = source.rfind('.');
    const std::string base(source.substr(0, dot));
    return {base + image_suffix, base + listing_suffix, base + image_suffix + partial_suffix,
            base + listing_suffix + partial_suffix};
}

int run_zmac(int argc, char** argv)
{
    if (argc != 2) {
        say({usage_line});
        return usage_status;
    }
    open_closed_standard_descriptors();
    // Every name is made before the first file: nothing is allocated after it.
    const std::string_view source = argv[1];
    const OutputNames names = output_names(source);
    // A source that begins with '-' would be an option to pasmo.
    const std::string source_argument =
        source.starts_with('-') ? "./" + std::string(source) : std::string(source);
    const char* include_dir = std::getenv(source_dir_variable);
    const bool has_include_dir = include_dir != nullptr && include_dir[0] != '\0';
    std::array<int, 2> image_pipe = {-1, -1};
    std::array<int, 2> listing_pipe = {-1, -1};
    if (::pipe2(image_pipe.data(), O_CLOEXEC) != 0 ||
        ::pipe2(listing_pipe.data(), O_CLOEXEC) != 0) {
        say({program_name, ": cannot make the pipes for ", assembler_name, ": ",
             std::strerror(errno), "\n"});
        return write_failure_status;
    }
    // pasmo opens the write ends by these names: only they stay open in it.
    ::fcntl(image_pipe[1], F_SETFD, 0);
    ::fcntl(listing_pipe[1], F_SETFD, 0);
    const std::string image_path = descriptor_directory + std::to_string(image_pipe[1]);
    const std::string listing_path = descriptor_directory + std::to_string(listing_pipe[1]);
    std::array<const char*, 8> arguments{};
    std::size_t count = 0;
    arguments[count++] = assembler_name;
    if (has_include_dir) {
        arguments[count++] = "-I";
        arguments[count++] = include_dir;
    }
    for (const char* word :
         {"--bin", source_argument.c_str(), image_path.c_str(), listing_path.c_str()}) {
        arguments[count++] = word;
    }

    sigset_t caller_mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &caller_mask);
    removed_on_signal[0] = names.partial_image.c_str();
    removed_on_signal[1] = names.partial_listing.c_str();
    const bool default_file_size_signal = install_signal_actions();

    // Every earlier output goes that can; the first that can't ends the run.
    const std::string* kept = nullptr;
    int kept_error = 0;
    for (const std::string* name :
         {&names.image, &names.listing, &names.partial_image, &names.partial_listing}) {
        if (!remove_file(*name) && kept == nullptr) {
            kept = name;
            kept_error = errno;
        }
    }
    if (kept != nullptr) {
        say({program_name, ": cannot remove the earlier ", *kept, ": ", std::strerror(kept_error),
             tail_of_failure});
        return write_failure_status;
    }
    std::array<Stream, 2> streams = {Stream{image_pipe[0], -1, &names.image},
                                     Stream{listing_pipe[0], -1, &names.listing}};
    const std::array<const std::string*, 2> partial = {&names.partial_image,
                                                       &names.partial_listing};
    for (std::size_t i = 0; i < streams.size(); ++i) {
        streams[i].file =
            ::open(partial[i]->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   new_file_mode);
        if (streams[i].file < 0) {
            say_cannot_write(*streams[i].name, errno);
            remove_partial_files(names);
            return write_failure_status;
        }
    }

    int spawn_error = 0;
    pid_t pid = -1;
    {
        const AssemblerAttributes attributes(caller_mask, default_file_size_signal);
        EndingSignalsHeld held;
        spawn_error = attributes.error != 0
                          ? attributes.error
                          : posix_spawnp(&pid, assembler_name, nullptr, &attributes.attributes,
                                         const_cast<char* const*>(arguments.data()), environ);
        if (spawn_error == 0) {
            assembler_pid = pid;
        }
    }
    close_quietly(image_pipe[1]);
    close_quietly(listing_pipe[1]);
    if (spawn_error != 0) {
        say({program_name, ": cannot run ", assembler_name, ": ", std::strerror(spawn_error),
             "\n"});
        for (Stream& stream : streams) {
            close_quietly(stream.pipe);
            close_quietly(stream.file);
        }
        remove_partial_files(names);
        return spawn_error == ENOENT ? assembler_not_found_status : assembler_not_run_status;
    }

    CopyFailure failure = copy_streams(streams);
    for (Stream& stream : streams) {
        if (!close_checked(stream.file) && failure.name == nullptr) {
            failure = {stream.name, errno};
        }
    }
    const int assembled = wait_for_assembler(pid);
    // A failed write comes first: pasmo may then have ended by SIGPIPE.
    if (failure.name != nullptr) {
        remove_partial_files(names);
        say_cannot_write(*failure.name, failure.error);
        return write_failure_status;
    }
    if (assembled != 0) {
        remove_partial_files(names);
        return assembled;
    }
    // The listing first: an image in place always has its listing beside it.
    // Held from here to the end, so that outputs in place are never taken
    // away again by a signal.
    EndingSignalsHeld held;
    if (::rename(names.partial_listing.c_str(), names.listing.c_str()) != 0 ||
        ::rename(names.partial_image.c_str(), names.image.c_str()) != 0) {
        const int error = errno;
        remove_file(names.listing);
        remove_partial_files(names);
        say({program_name, ": cannot put ", names.image, " and ", names.listing,
             " in place: ", std::strerror(error), tail_of_failure});
        return write_failure_status;
    }
    held.held = false;  // ends with them blocked: the outputs are in place
    return 0;
}

}  // namespace vorska::zmac
