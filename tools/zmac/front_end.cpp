#include "tools/zmac/front_end.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <initializer_list>
#include <string_view>

#include "driver/common/assembler_command.h"
#include "system/end_by_signal.h"
#include "tools/zmac/error_text.h"
#include "tools/zmac/kernel.h"

namespace vorska::zmac {
namespace {

constexpr std::array<int, 4> ending_signals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr std::size_t chunk_size = 64 * 1024;
constexpr int standard_error = 2;
constexpr int highest_standard_descriptor = 2;
constexpr int new_file_mode = 0666;  // less the umask, as the shell's ">"
constexpr std::string_view descriptor_directory = "/dev/fd/";
constexpr std::string_view path_variable = "PATH";
// Where the assembler is looked for when PATH is not set, as the C
// library's execvp does.
constexpr const char* default_path = "/bin:/usr/bin";
constexpr std::string_view tail_of_failure = "; no image and no symbol table are left\n";
constexpr std::size_t most_pieces = 8;

// The names of this run: static, since each has room for the longest
// argument; of plain types, so that nothing needs constructing at the start.
OutputNames run_names;
Name source_name;
Name assembler_path;
Name image_pipe_name;
Name listing_pipe_name;

// What the signal handler removes, and the assembler it ends: set while the
// ending signals are blocked or before their handler is installed.
const char* removed_on_signal[2] = {nullptr, nullptr};
volatile sig_atomic_t assembler_pid = 0;

// Puts `signal` back to its default action, raises it and lets it through,
// so that this process ends by it; should it not, exits with
// signal_status_base + signal.  system/end_by_signal.h's end_by_signal,
// made of this program's own calls.
[[noreturn]] void end_by(int signal)
{
    const kernel::SignalAction default_action{SIG_DFL, 0, {}};
    kernel::set_signal_action(signal, &default_action, nullptr);
    kernel::send_signal(static_cast<pid_t>(kernel::process_id()), signal);
    kernel::SignalSet this_one;
    this_one.add(signal);
    kernel::set_signal_mask(SIG_UNBLOCK, &this_one, nullptr);
    kernel::exit_process(signal_status_base + signal);
}

// Ends the assembler (waking it if it is stopped) and waits for it, removes
// the temporary files, then ends this process by `signal`.
extern "C" void on_ending_signal(int signal)
{
    const pid_t pid = assembler_pid;
    if (pid > 0) {
        kernel::send_signal(pid, signal);
        kernel::send_signal(pid, SIGCONT);
        int status = 0;
        while (kernel::reap(pid, &status) == -EINTR) {
        }
    }
    for (const char* name : removed_on_signal) {
        if (name != nullptr) {
            kernel::unlink_file(name);
        }
    }
    end_by(signal);
}

kernel::SignalSet ending_signal_set()
{
    kernel::SignalSet set;
    for (const int signal : ending_signals) {
        set.add(signal);
    }
    return set;
}

// Blocks the ending signals for its lifetime, or until released.
struct EndingSignalsHeld {
    kernel::SignalSet previous;
    bool held = true;
    EndingSignalsHeld()
    {
        const kernel::SignalSet set = ending_signal_set();
        kernel::set_signal_mask(SIG_BLOCK, &set, &previous);
    }
    void release()
    {
        if (held) {
            kernel::set_signal_mask(SIG_SETMASK, &previous, nullptr);
            held = false;
        }
    }
    ~EndingSignalsHeld() { release(); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
};

// Writes `parts` as one message on standard error.
void say(std::initializer_list<std::string_view> parts)
{
    std::array<iovec, most_pieces> pieces{};
    int count = 0;
    for (const std::string_view part : parts) {
        if (count == static_cast<int>(pieces.size())) {
            break;
        }
        pieces[static_cast<std::size_t>(count++)] = {const_cast<char*>(part.data()), part.size()};
    }
    while (kernel::write_pieces(standard_error, pieces.data(), count) == -EINTR) {
    }
}

std::string_view text_of(const Name& name)
{
    return {name.text, name.size};
}

void say_cannot_write(const Name& name, int error)
{
    say({program_name, ": cannot write ", text_of(name), " whole: ", error_text(error),
         tail_of_failure});
}

// `name` made of `parts`, one after the other.  They always fit: each comes
// from one argument or environment string, which the kernel bounds; should
// they not, the run ends rather than cut the name.
void compose(Name& name, std::initializer_list<std::string_view> parts)
{
    name.size = 0;
    for (const std::string_view part : parts) {
        if (part.size() >= name_capacity - name.size) {
            say({program_name, ": a name longer than any argument\n"});
            kernel::exit_process(write_failure_status);
        }
        for (const char letter : part) {
            name.text[name.size++] = letter;
        }
    }
    name.text[name.size] = '\0';
}

// The value of the variable `variable` in `environment`, or null.
const char* find_variable(char** environment, std::string_view variable)
{
    for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        // Compared by hand: substr and starts_with may throw, and nothing
        // here may call into the C++ library.
        if (text.size() > variable.size() &&
            std::string_view(text.data(), variable.size()) == variable &&
            text[variable.size()] == '=') {
            return *entry + variable.size() + 1;
        }
    }
    return nullptr;
}

// Gives each of the standard descriptors that is closed /dev/null, so that
// no pipe or file of this run takes its number.
void open_closed_standard_descriptors()
{
    for (int descriptor = 0; descriptor <= highest_standard_descriptor; ++descriptor) {
        if (kernel::control_file(descriptor, F_GETFD, 0) == -EBADF) {
            kernel::open_file("/dev/null", O_RDWR, 0);
        }
    }
}

// The ending signals this run handles (those not ignored from the start,
// as nohup leaves SIGHUP, stay ignored), and whether SIGXFSZ had its
// default action, which the assembler then gets back.
struct SignalSetup {
    kernel::SignalSet handled;
    bool default_file_size_signal = false;
};

// Handles the ending signals that are not ignored and ignores SIGXFSZ, so
// that a write past the file size limit fails with EFBIG.
SignalSetup install_signal_actions()
{
    SignalSetup setup;
    const kernel::SignalAction handler{on_ending_signal, SA_RESTART, ending_signal_set()};
    for (const int signal : ending_signals) {
        kernel::SignalAction current;
        if (kernel::set_signal_action(signal, nullptr, &current) == 0 &&
            current.handler != SIG_IGN) {
            kernel::set_signal_action(signal, &handler, nullptr);
            setup.handled.add(signal);
        }
    }
    const kernel::SignalAction ignore{SIG_IGN, 0, {}};
    kernel::SignalAction previous;
    kernel::set_signal_action(SIGXFSZ, &ignore, &previous);
    setup.default_file_size_signal = previous.handler == SIG_DFL;
    return setup;
}

// Removes `name`; 0 when it is gone or was never there, else the error.
int remove_file(const Name& name)
{
    const long removed = kernel::unlink_file(name.text);
    return removed == 0 || removed == -ENOENT ? 0 : static_cast<int>(-removed);
}

void remove_partial_files(const OutputNames& names)
{
    remove_file(names.partial_image);
    remove_file(names.partial_listing);
}

// Closes `descriptor`; the error when the close reports one (EINTR
// included: the data's fate is then unknown), else 0.
int close_checked(int& descriptor)
{
    const long closed = kernel::close_file(descriptor);
    descriptor = -1;
    return static_cast<int>(-closed);
}

void close_quietly(int& descriptor)
{
    if (descriptor >= 0) {
        kernel::close_file(descriptor);
        descriptor = -1;
    }
}

// Writes all `size` bytes of `data`; 0, or the error that stopped it.
int write_all(int descriptor, const char* data, std::size_t size)
{
    while (size > 0) {
        const long written = kernel::write_file(descriptor, data, size);
        if (written == -EINTR) {
            continue;
        }
        if (written < 0) {
            return static_cast<int>(-written);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// One output of the assembler: the pipe it writes into, the temporary file
// it is copied into, the name the message gives it.
struct Stream {
    int pipe = -1;
    int file = -1;
    const Name* name = nullptr;
};

// What copying the two streams came to: the stream that failed and why.
struct CopyFailure {
    const Name* name = nullptr;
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
        const long ready = kernel::poll_files(polled.data(), polled.size(), -1);
        if (ready == -EINTR) {
            continue;
        }
        if (ready < 0) {
            failure = {streams[0].name, static_cast<int>(-ready)};
            break;
        }
        for (std::size_t i = 0; i < streams.size() && failure.name == nullptr; ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0) {
                continue;
            }
            long got = 0;
            while ((got = kernel::read_file(streams[i].pipe, chunk, sizeof chunk)) == -EINTR) {
            }
            if (got < 0) {
                failure = {streams[i].name, static_cast<int>(-got)};
            } else if (got == 0) {
                close_quietly(streams[i].pipe);
                --open;
            } else if (const int error =
                           write_all(streams[i].file, chunk, static_cast<std::size_t>(got));
                       error != 0) {
                failure = {streams[i].name, error};
            }
        }
    }
    for (Stream& stream : streams) {
        close_quietly(stream.pipe);
    }
    return failure;
}

// True for an exec's error that says the program is not in that
// directory, so that the search goes on to the next.
bool is_not_there(long error)
{
    return error == -ENOENT || error == -ENOTDIR || error == -ESTALE || error == -ENODEV ||
           error == -ETIMEDOUT;
}

// In the new process, with the ending signals blocked: gives the signals
// the caller left it (default actions, the caller's mask) and runs the
// assembler found on PATH as the C library's execvp finds it.  Ends with
// assembler_not_found_status or assembler_not_run_status, and a message,
// when it finds none it can run.
[[noreturn]] void run_assembler(char* const arguments[], char** environment,
                                const SignalSetup& signals, const kernel::SignalSet& caller_mask)
{
    const kernel::SignalAction default_action{SIG_DFL, 0, {}};
    for (const int signal : ending_signals) {
        if (signals.handled.has(signal)) {
            kernel::set_signal_action(signal, &default_action, nullptr);
        }
    }
    if (signals.default_file_size_signal) {
        kernel::set_signal_action(SIGXFSZ, &default_action, nullptr);
    }
    kernel::set_signal_mask(SIG_SETMASK, &caller_mask, nullptr);

    const char* path = find_variable(environment, path_variable);
    const std::string_view search = path != nullptr ? path : default_path;
    long error = -ENOENT;
    bool denied = false;
    for (std::size_t start = 0; start <= search.size();) {
        std::size_t end = search.find(':', start);
        if (end == std::string_view::npos) {
            end = search.size();
        }
        const std::string_view directory(search.data() + start, end - start);
        start = end + 1;
        // An empty entry is the current directory.
        if (directory.empty()) {
            compose(assembler_path, {assembler_name});
        } else {
            compose(assembler_path, {directory, "/", assembler_name});
        }
        error = kernel::execute(assembler_path.text, arguments, environment);
        denied = denied || error == -EACCES;
        if (error != -EACCES && !is_not_there(error)) {
            break;
        }
    }
    if (denied && is_not_there(error)) {
        error = -EACCES;
    }
    say({program_name, ": cannot run ", assembler_name, ": ", error_text(static_cast<int>(-error)),
         "\n"});
    kernel::exit_process(error == -ENOENT ? assembler_not_found_status : assembler_not_run_status);
}

// Waits for `pid` and gives its exit status as the command interpreter
// would: the code it exited with, or signal_status_base plus the signal that
// ended it.  It is reaped with the ending signals blocked, so that the
// handler never signals a reaped process.
int wait_for_assembler(pid_t pid)
{
    while (kernel::wait_unreaped(pid) == -EINTR) {
    }
    EndingSignalsHeld held;
    int status = 0;
    long reaped = -1;
    while ((reaped = kernel::reap(pid, &status)) == -EINTR) {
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

// "/dev/fd/N" for the descriptor `descriptor`.
void descriptor_name(Name& name, int descriptor)
{
    char digits[most_decimal_digits];
    const std::size_t count = put_decimal(static_cast<unsigned long>(descriptor), digits);
    compose(name, {descriptor_directory, {digits, count}});
}

}  // namespace

void make_output_names(const char* source, OutputNames& names)
{
    const std::string_view whole = source;
    const std::size_t dot = whole.rfind('.');
    const std::string_view base(whole.data(), dot == std::string_view::npos ? whole.size() : dot);
    compose(names.image, {base, image_suffix});
    compose(names.listing, {base, listing_suffix});
    compose(names.partial_image, {base, image_suffix, partial_suffix});
    compose(names.partial_listing, {base, listing_suffix, partial_suffix});
}

int run_zmac(int argc, char** argv, char** environment)
{
    if (argc != 2) {
        say({usage_line});
        return usage_status;
    }
    open_closed_standard_descriptors();
    make_output_names(argv[1], run_names);
    // A source that begins with '-' would be an option to pasmo.
    compose(source_name, {argv[1][0] == '-' ? "./" : "", argv[1]});
    const char* include_dir = find_variable(environment, source_dir_variable);
    const bool has_include_dir = include_dir != nullptr && include_dir[0] != '\0';
    std::array<int, 2> image_pipe = {-1, -1};
    std::array<int, 2> listing_pipe = {-1, -1};
    long piped = kernel::make_pipe(image_pipe.data(), O_CLOEXEC);
    if (piped == 0) {
        piped = kernel::make_pipe(listing_pipe.data(), O_CLOEXEC);
    }
    if (piped != 0) {
        say({program_name, ": cannot make the pipes for ", assembler_name, ": ",
             error_text(static_cast<int>(-piped)), "\n"});
        return write_failure_status;
    }
    // pasmo opens the write ends by these names: only they stay open in it.
    kernel::control_file(image_pipe[1], F_SETFD, 0);
    kernel::control_file(listing_pipe[1], F_SETFD, 0);
    descriptor_name(image_pipe_name, image_pipe[1]);
    descriptor_name(listing_pipe_name, listing_pipe[1]);
    std::array<const char*, 8> arguments{};
    std::size_t count = 0;
    arguments[count++] = assembler_name;
    if (has_include_dir) {
        arguments[count++] = "-I";
        arguments[count++] = include_dir;
    }
    for (const char* word : std::initializer_list<const char*>{
             "--bin", source_name.text, image_pipe_name.text, listing_pipe_name.text}) {
        arguments[count++] = word;
    }

    kernel::SignalSet caller_mask;
    kernel::set_signal_mask(SIG_SETMASK, nullptr, &caller_mask);
    removed_on_signal[0] = run_names.partial_image.text;
    removed_on_signal[1] = run_names.partial_listing.text;
    const SignalSetup signals = install_signal_actions();

    // Every earlier output goes that can; the first that can't ends the run.
    const Name* kept = nullptr;
    int kept_error = 0;
    for (const Name* name : {&run_names.image, &run_names.listing, &run_names.partial_image,
                             &run_names.partial_listing}) {
        const int error = remove_file(*name);
        if (error != 0 && kept == nullptr) {
            kept = name;
            kept_error = error;
        }
    }
    if (kept != nullptr) {
        say({program_name, ": cannot remove the earlier ", text_of(*kept), ": ",
             error_text(kept_error), tail_of_failure});
        return write_failure_status;
    }
    std::array<Stream, 2> streams = {Stream{image_pipe[0], -1, &run_names.image},
                                     Stream{listing_pipe[0], -1, &run_names.listing}};
    const std::array<const Name*, 2> partial = {&run_names.partial_image,
                                                &run_names.partial_listing};
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const long file = kernel::open_file(
            partial[i]->text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode);
        if (file < 0) {
            say_cannot_write(*streams[i].name, static_cast<int>(-file));
            remove_partial_files(run_names);
            return write_failure_status;
        }
        streams[i].file = static_cast<int>(file);
    }

    long pid = -1;
    {
        EndingSignalsHeld held;
        pid = kernel::fork_process();
        if (pid == 0) {
            run_assembler(const_cast<char* const*>(arguments.data()), environment, signals,
                          caller_mask);
        }
        if (pid > 0) {
            assembler_pid = static_cast<pid_t>(pid);
        }
    }
    close_quietly(image_pipe[1]);
    close_quietly(listing_pipe[1]);
    if (pid < 0) {
        say({program_name, ": cannot run ", assembler_name, ": ",
             error_text(static_cast<int>(-pid)), "\n"});
        for (Stream& stream : streams) {
            close_quietly(stream.pipe);
            close_quietly(stream.file);
        }
        remove_partial_files(run_names);
        return assembler_not_run_status;
    }

    CopyFailure failure = copy_streams(streams);
    for (Stream& stream : streams) {
        if (const int error = close_checked(stream.file); error != 0 && failure.name == nullptr) {
            failure = {stream.name, error};
        }
    }
    const int assembled = wait_for_assembler(static_cast<pid_t>(pid));
    // A failed write comes first: pasmo may then have ended by SIGPIPE.
    if (failure.name != nullptr) {
        remove_partial_files(run_names);
        say_cannot_write(*failure.name, failure.error);
        return write_failure_status;
    }
    if (assembled != 0) {
        remove_partial_files(run_names);
        return assembled;
    }
    // The listing first: an image in place always has its listing beside it.
    // Held from here to the end, so that outputs in place are never taken
    // away again by a signal.
    EndingSignalsHeld held;
    long renamed = kernel::rename_file(run_names.partial_listing.text, run_names.listing.text);
    if (renamed == 0) {
        renamed = kernel::rename_file(run_names.partial_image.text, run_names.image.text);
    }
    if (renamed != 0) {
        remove_file(run_names.listing);
        remove_partial_files(run_names);
        say({program_name, ": cannot put ", text_of(run_names.image), " and ",
             text_of(run_names.listing), " in place: ", error_text(static_cast<int>(-renamed)),
             tail_of_failure});
        return write_failure_status;
    }
    held.held = false;  // ends with them blocked: the outputs are in place
    return 0;
}

}  // namespace vorska::zmac
