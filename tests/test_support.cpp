/*
 * Gives tests their working ground: scratch directories, file reading and writing, commands run
 * through a shell, in this process or as forked children, and module bytes to compare with. Two
 * paths fork: `start_child` sets a child up step by step and executes a program, while
 * `run_in_child` runs a callable in a copy of the test process and returns its result in the exit
 * status. Both can drop root through `unprivileged_user` and `become`. The current directory and
 * PATH are shared by the whole process, so the scoped objects that change them put them back in
 * reverse order of creation.
 */
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "driver/common/program_names.h"
#include "driver/examine/examine.h"
#include "module/relocation_image.h"
#include "module/zero_run_packer.h"
#include "source/origin_variants.h"

// POSIX leaves the declaration of this variable to the program; `inherited_environment` walks it.
extern char** environ;

namespace vorska::testing {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and `path` is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "vorska-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
}

TempDir::~TempDir()
{
    std::error_code error;
    // A test may have taken its own rights to the directory away, and without them the entries
    // could not be listed or removed. The error_code overloads keep the destructor from throwing.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(path, error);
}

// `previous` is filled in the initializer list, before the body changes directory. When the
// directory is a TempDir, declare that first: it is then destroyed last, after the process has
// left it.
ScopedCurrentDir::ScopedCurrentDir(const fs::path& dir) : previous(fs::current_path())
{
    fs::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir()
{
    std::error_code error;
    fs::current_path(previous, error);
}

// Single quotes switch off every special character but the quote itself, which can't be escaped
// inside them. Each one therefore closes the word, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. Empty text gives '', still one word.
std::string shell_quote(std::string_view text)
{
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

CommandResult run_in(const fs::path& dir, const std::string& command,
                     const std::string& path_prefix)
{
    std::string line = "cd " + shell_quote(dir.string()) + " && ";
    // The prefix is quoted, but "$PATH" is left for the shell to expand. The assignment covers
    // just the first simple command: with "a; b" as `command`, b runs with the PATH of this
    // process.
    if (!path_prefix.empty()) {
        line += "PATH=" + shell_quote(path_prefix) + ":\"$PATH\" ";
    }
    line += command;
    // Empties the stdio buffer first, so that what the test has printed so far comes before
    // anything the command writes to a standard error it shares with the test.
    std::fflush(stdout);
    CommandResult result;
    std::FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), got);
    }
    const int status = ::pclose(pipe);
    // The status is that of the shell, which passes on that of the last command it ran.
    // WEXITSTATUS has a meaning only after a normal exit, hence the -1 left in place otherwise.
    if (status != -1 && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

// A file that can't be opened reads as empty, without an exception, so a missing file and an empty
// one look the same to the caller.
Bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& path)
{
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_file(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open stays failed through the write, so this one check covers the
    // open too.
    if (!out) {
        throw std::runtime_error("can't write " + path.string());
    }
}

void write_text(const fs::path& path, std::string_view text)
{
    write_file(path, Bytes(text.begin(), text.end()));
}

std::vector<std::string> file_names(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A flock lock belongs to the open file description, so this fresh open competes even with a lock
// that this process holds through another descriptor. The lock is only tried, never waited for,
// and closing the descriptor gives it up again. A directory that can't be opened counts as not
// free.
bool directory_lock_is_free(const fs::path& dir)
{
    const int descriptor = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    const bool free = ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    ::close(descriptor);
    return free;
}

bool waits_for_flock(pid_t pid)
{
    // A blocked request reads "N: -> FLOCK ADVISORY WRITE PID ...".
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string number, arrow, kind, advisory, mode;
        long owner = 0;
        // A held lock has no arrow, as in "3: FLOCK ADVISORY WRITE 812 ...": its words shift by
        // one, `arrow` becomes "FLOCK" and the line is passed over. With "3: -> FLOCK ADVISORY
        // WRITE 812 ..." `owner` is 812.
        if (words >> number >> arrow >> kind >> advisory >> mode >> owner && arrow == "->" &&
            kind == "FLOCK" && owner == pid) {
            return true;
        }
    }
    return false;
}

std::vector<pid_t> processes_working_in(const fs::path& dir)
{
    // The links under /proc give resolved absolute paths, so `dir` has to be resolved as well
    // before the two are compared.
    const fs::path top = fs::weakly_canonical(dir);
    const auto inside = [&top](const fs::path& link) {
        std::error_code error;
        const fs::path target = fs::read_symlink(link, error);
        if (error) {
            return false;  // gone meanwhile, or not ours to read
        }
        // Compares whole path components, not characters: for /tmp/a, the target /tmp/a/x is
        // inside and /tmp/ab is not. A target such as "pipe:[77]" differs at the first component.
        const auto [end, rest] =
            std::mismatch(top.begin(), top.end(), target.begin(), target.end());
        return end == top.end();
    };
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes; names such as "self" and "meminfo"
        // are skipped. The calling process has an entry too, and is reported when it works in
        // `dir`.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        bool works = inside(entry.path() / "cwd");
        std::error_code fd_error;
        // When the process has ended or its descriptors may not be listed, the error_code overload
        // yields an empty range, and the answer rests on the current directory alone.
        for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_error)) {
            works = works || inside(fd.path());
        }
        if (works) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

void write_script(const fs::path& dir, const std::string& name, std::string_view body)
{
    const fs::path path = dir / name;
    write_text(path, "#!/bin/sh\n" + std::string(body));
    // Replaces the mode the file was created with, whatever the umask: 0744, so only the owner may
    // execute the script.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

fs::path source_dir()
{
    return VORSKA_SOURCE_DIR;
}

namespace {

// The command `name` of the directory that commands_variable names, or
// `built` when it is unset or empty.
fs::path command(const char* name, const char* built)
{
    const char* dir = std::getenv(commands_variable);
    return dir != nullptr && *dir != '\0' ? fs::path(dir) / name : fs::path(built);
}

}  // namespace

fs::path vorska_binary()
{
    return command("vorska", VORSKA_BINARY);
}

fs::path check_binary()
{
    return command("vorska-check", VORSKA_CHECK_BINARY);
}

fs::path examine_binary()
{
    return command("vorska-examine", VORSKA_EXAMINE_BINARY);
}

// With the variable set to /b this is /b/tools, a directory beside the commands, where
// `vorska_binary` gives /b/vorska. Whether it exists is not checked.
fs::path tools_dir()
{
    const char* dir = std::getenv(commands_variable);
    return dir != nullptr && *dir != '\0' ? fs::path(dir) / "tools" : fs::path(VORSKA_TOOLS_DIR);
}

std::vector<fs::path> example_sources()
{
    std::vector<fs::path> sources;
    // Looks exactly one level down: examples/x/y.a is taken, while examples/y.a and
    // examples/x/z/y.a are not.
    for (const auto& dir : fs::directory_iterator(source_dir() / "examples")) {
        if (!dir.is_directory()) {
            continue;
        }
        for (const auto& file : fs::directory_iterator(dir.path())) {
            if (file.path().extension() == ".a") {
                sources.push_back(file.path());
            }
        }
    }
    std::sort(sources.begin(), sources.end());
    return sources;
}

std::string example_text(std::string_view name)
{
    return read_text(source_dir() / "examples" / name / (std::string(name) + ".a"));
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

CommandLine::CommandLine(const char* name, std::vector<std::string> words)
    : strings(std::move(words))
{
    // The name goes in before any pointer is taken, because the insertion moves the strings. From
    // here on `strings` must stay as it is: `pointers` refers to its characters. The closing null
    // is not counted by argc().
    strings.insert(strings.begin(), name);
    for (std::string& word : strings) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
}

namespace {

// What `file` holds, from its start; closes it.
std::string read_back(std::FILE* file)
{
    std::string text;
    // The stream was just written to. Rewinding flushes what is still buffered and allows the
    // switch from writing to reading, which stdio requires; it also means the command must leave
    // its streams open.
    std::rewind(file);
    std::array<char, 4096> chunk{};
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) {
        text.append(chunk.data(), got);
    }
    std::fclose(file);
    return text;
}

}  // namespace

InProcessRun run_in_process(const CommandEntry& command, const char* name,
                            std::vector<std::string> words, std::FILE* out)
{
    CommandLine line(name, std::move(words));
    // Stays null when the caller gave `out`; that stream is then neither rewound, read nor closed
    // here.
    std::FILE* own_out = out == nullptr ? std::tmpfile() : nullptr;
    std::FILE* err = std::tmpfile();
    InProcessRun run;
    if ((out == nullptr && own_out == nullptr) || err == nullptr) {
        ADD_FAILURE() << "no temporary file for the streams of " << name;
        return run;
    }
    run.status = command(line.argc(), line.argv(), out != nullptr ? out : own_out, err);
    if (own_out != nullptr) {
        run.out = read_back(own_out);
    }
    run.err = read_back(err);
    return run;
}

InProcessRun examine_in_process(std::vector<std::string> words, bool terminal)
{
    return run_in_process(
        [terminal](int argc, char** argv, std::FILE* out, std::FILE* err) {
            return run_examine(argc, argv, out, err, terminal);
        },
        examine_program_name, std::move(words));
}

ToolsOnPath::ToolsOnPath()
{
    const char* path = std::getenv("PATH");
    // Copied at once, since the setenv call that follows may invalidate the pointer getenv gave.
    saved = path != nullptr ? path : "";
    ::setenv("PATH", (tools_dir().string() + ":" + saved).c_str(), 1);
}

ToolsOnPath::~ToolsOnPath()
{
    ::setenv("PATH", saved.c_str(), 1);
}

pid_t start_child(const ChildStart& start)
{
    // The argument vector is built before the fork from a copy of the words, because execv wants
    // writable char pointers and `start` is const.
    std::vector<std::string> words = start.words;
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // Anything still buffered would otherwise exist in both processes after the fork and could be
    // printed twice.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    if (start.own_group) {
        ::setpgid(0, 0);
    }
    // Closing comes before the redirections, so a descriptor listed here can't also serve as one
    // of the streams. A pipe's write end belongs in this list when the child waits for the end of
    // that pipe, as it would otherwise hold it open itself.
    for (const int descriptor : start.closed) {
        ::close(descriptor);
    }
    const std::pair<int, int> streams[] = {
        {start.input, STDIN_FILENO}, {start.output, STDOUT_FILENO}, {start.errors, STDERR_FILENO}};
    for (const auto& [given, standard] : streams) {
        if (given >= 0 && ::dup2(given, standard) < 0) {
            ::_exit(127);
        }
    }
    // Comes after the descriptors, so a file wins when both are given. The files are opened before
    // the user and the directory change: with the rights of the test process, and relative to its
    // current directory.
    const std::pair<const fs::path*, int> files[] = {{&start.output_file, STDOUT_FILENO},
                                                     {&start.errors_file, STDERR_FILENO}};
    for (const auto& [file, standard] : files) {
        if (file->empty()) {
            continue;
        }
        const int descriptor = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (descriptor < 0 || ::dup2(descriptor, standard) < 0) {
            ::_exit(127);
        }
        ::close(descriptor);
    }
    // The user changes first, so `dir` must be one that user may enter. From here relative names
    // count from `dir`, including a relative program path, which execv doesn't look up on PATH.
    if (!become(start.user) || ::chdir(start.dir.c_str()) != 0 ||
        (!start.path.empty() && ::setenv("PATH", start.path.c_str(), 1) != 0)) {
        ::_exit(127);
    }
    // Both the signal mask and ignored signals survive execv, so a test runner started with some
    // of them blocked or ignored would pass that on to the program.
    if (start.signal_defaults) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ}) {
            ::signal(signal, signal == start.ignored_signal ? SIG_IGN : SIG_DFL);
        }
    }
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // program. The setting carries over execv.
    if (start.file_size_limit != 0) {
        const rlimit limit{start.file_size_limit, start.file_size_limit};
        if (!start.signal_defaults) {
            ::signal(SIGXFSZ, SIG_IGN);
        }
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            ::_exit(127);
        }
    }
    if (start.gate >= 0) {
        char byte = 0;
        // One byte read or the end of the stream both open the gate; only an interrupted read is
        // tried again.
        while (::read(start.gate, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    // The parent sees this stop through waitpid and has to resume the child before the program
    // starts.
    if (start.traced) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            ::_exit(127);
        }
        ::raise(SIGSTOP);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

namespace {

// Runs `work` in a child process once `prepare` has made it ready; gives
// what `work` gave back, or false when the child did not finish or could not
// be made ready (`what` names the child in the failure).
bool run_in_child(const std::function<bool()>& prepare, const std::function<bool()>& work,
                  const char* what)
{
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!prepare()) {
            ::_exit(2);
        }
        // The result travels as the exit status: 1 for true, 0 for false, 2 for a failed
        // `prepare`. Test failures that `work` records stay in the child's memory, so what matters
        // must be in its return value. _exit skips the destructors of static objects, which would
        // otherwise remove directories the parent still uses.
        const bool done = work();
        std::fflush(stdout);
        ::_exit(done ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        ADD_FAILURE() << "the " << what << " did not finish";
        return false;
    }
    EXPECT_NE(WEXITSTATUS(status), 2) << "the " << what << " could not be made ready";
    return WEXITSTATUS(status) == 1;
}

}  // namespace

bool run_with_file_size_limit(unsigned long limit, const std::function<bool()>& work)
{
    const auto prepare = [limit] {
        // The limit holds for any regular file, so standard output moves to /dev/null first; if it
        // went to a log file, printing could run into the limit as well.
        const int null = ::open("/dev/null", O_WRONLY);
        const rlimit bound{limit, limit};
        return null >= 0 && ::dup2(null, STDOUT_FILENO) >= 0 &&
               ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &bound) == 0;
    };
    return run_in_child(prepare, work, "child with a file size limit");
}

Unprivileged unprivileged_user()
{
    Unprivileged user;
    // Without root, `needed` stays false and `uid` and `gid` keep their default 0, which is root's
    // number: look at `needed` before using them.
    if (::geteuid() != 0) {
        return user;
    }
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr) {
        ADD_FAILURE() << "the tests run as root and there is no user nobody to drop to";
        return user;
    }
    user.needed = true;
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    return user;
}

bool become(const Unprivileged& user)
{
    if (!user.needed) {
        return true;
    }
    // The order matters: dropping the groups and setting the group need root's rights, which
    // setuid gives up for good. The && chain stops at the first step that fails.
    return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0 &&
           ::geteuid() == user.uid;
}

void hand_to_unprivileged(const fs::path& path)
{
    const Unprivileged user = unprivileged_user();
    if (!user.needed) {
        return;
    }
    // lchown changes a symbolic link itself and not its target, and links to directories are not
    // followed below, so nothing outside the tree changes hands. A failed assertion ends this
    // function only; the caller goes on.
    ASSERT_EQ(::lchown(path.c_str(), user.uid, user.gid), 0) << path;
    if (fs::is_directory(fs::symlink_status(path))) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), user.uid, user.gid), 0) << entry.path();
        }
    }
}

namespace {

// True when `user` may reach `path`: every directory above it searchable by
// others, `path` itself the user's or readable and searchable by others.
bool already_reachable(const Unprivileged& user, const fs::path& path)
{
    const fs::path full = fs::absolute(path);
    // Climbs to the root directory and checks that too. One ancestor with mode 0700 is enough for
    // false, even if `user` owns it; the answer then errs towards making a copy.
    for (fs::path above = full.parent_path();; above = above.parent_path()) {
        struct stat status {};
        if (::stat(above.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
            return false;
        }
        if (above == above.root_path()) {
            break;
        }
    }
    struct stat status {};
    const mode_t open_to_all = S_IROTH | S_IXOTH;
    return ::stat(full.c_str(), &status) == 0 &&
           (status.st_uid == user.uid || (status.st_mode & open_to_all) == open_to_all);
}

// The directory of the copies the unprivileged user runs, open to all.
struct ReachableCopies {
    fs::path dir;
    std::vector<std::pair<fs::path, fs::path>> made;  // original, copy
    ReachableCopies()
    {
        std::string pattern = (fs::temp_directory_path() / "vorska-reachable-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = pattern;
        // mkdtemp creates the directory with mode 0700, which would shut the other user out; this
        // makes it 0755.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    ~ReachableCopies()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

}  // namespace

fs::path reachable_by_unprivileged(const fs::path& path)
{
    const Unprivileged user = unprivileged_user();
    if (!user.needed || already_reachable(user, path)) {
        return path;
    }
    // Created by the first call that needs a copy and destroyed at normal exit, so returned paths
    // stay valid for the whole run.
    static ReachableCopies copies;
    for (const auto& [original, copy] : copies.made) {
        if (original == path) {
            return copy;
        }
    }
    // The running number keeps equal file names apart while preserving them: /a/tool and /b/tool
    // become 0/tool and 1/tool.
    const fs::path copy = copies.dir / std::to_string(copies.made.size()) / path.filename();
    fs::create_directories(copy.parent_path());
    fs::copy(path, copy, fs::copy_options::recursive);
    const fs::perms open_to_all = fs::perms::others_read | fs::perms::others_exec |
                                  fs::perms::group_read | fs::perms::group_exec;
    fs::permissions(copy.parent_path(), open_to_all, fs::perm_options::add);
    fs::permissions(copy, open_to_all, fs::perm_options::add);
    if (fs::is_directory(copy)) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(copy)) {
            fs::permissions(entry.path(), open_to_all, fs::perm_options::add);
        }
    }
    copies.made.emplace_back(path, copy);
    return copy;
}

bool run_unprivileged(const std::function<bool()>& work)
{
    const Unprivileged user = unprivileged_user();
    return run_in_child([&user] { return become(user); }, work, "unprivileged child");
}

ImagePair three_address_images()
{
    ImagePair pair;
    pair.low = Bytes(16, 0x00);
    const Bytes code = {0x3E, 0x05, 0x21, 0x1A, 0x00, 0xCD, 0x1B, 0x00, 0xC9, 0x2A, 0x1A, 0x00};
    pair.low.insert(pair.low.end(), code.begin(), code.end());
    pair.high = pair.low;
    // The code starts at 16, so these are its bytes 4, 7 and 11. Both images are otherwise equal,
    // which makes these three the only differences.
    pair.high[20] = pair.high[23] = pair.high[27] = 0x01;
    return pair;
}

fs::path golden_path(std::string_view name)
{
    return source_dir() / "tests" / "data" / name;
}

Bytes golden(std::string_view name)
{
    return read_file(golden_path(name));
}

Bytes three_address_module()
{
    return golden("three_addresses.dll");
}

Bytes nine_byte_module()
{
    return golden("nine_code_bytes.dll");
}

Bytes make_module(const Bytes& low, const Bytes& high)
{
    Bytes module;
    EXPECT_TRUE(make_module_image(low, high, module)) << "module of " << low.size() << " bytes";
    return module;
}

Bytes pack(const Bytes& module)
{
    Bytes packed;
    // EXPECT records the failure and goes on, so the caller still gets a value, whatever `packed`
    // then holds.
    EXPECT_TRUE(pack_module_bytes(module.data(), module.size(), packed))
        << "packed form of " << module.size() << " bytes";
    return packed;
}

std::vector<std::string> inherited_environment()
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

Bytes assemble_at_page(const std::string& source_text, unsigned page)
{
    const std::string operand = origin_operand(page);
    // Asks for variants with a single operand, so the first one is the text wanted.
    const std::string_view operands[] = {operand};
    return assemble_text(make_origin_variants(source_text, operands).front());
}

Bytes assemble_text(const std::string& source_text)
{
    TempDir dir;
    write_text(dir.path / "at.a", source_text);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
        ADD_FAILURE() << "can't open /dev/null: " << std::strerror(errno);
        return {};
    }
    ChildStart start;
    start.words = {VORSKA_PASMO, "--bin", "at.a", "at.bin"};
    start.dir = dir.path;
    // dup2 gives the child's standard streams without the close-on-exec flag, so they outlive
    // execv while the original descriptor doesn't. The parent can close its own as soon as the
    // fork is done.
    start.output = start.errors = null;
    const pid_t pid = start_child(start);
    ::close(null);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return {};
    }
    // Read into memory before `dir` goes out of scope and takes the file with it.
    return read_file(dir.path / "at.bin");
}

}  // namespace vorska::testing
