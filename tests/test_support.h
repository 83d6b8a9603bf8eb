// Helpers for tests that work on real files: temporary directories, running
// commands, reading and writing files.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorska::testing {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path;
};

// Makes `dir` the current directory for the object's lifetime.
struct ScopedCurrentDir {
    explicit ScopedCurrentDir(const std::filesystem::path& dir);
    ~ScopedCurrentDir();
    ScopedCurrentDir(const ScopedCurrentDir&) = delete;
    ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;
    std::filesystem::path previous;
};

struct CommandResult {
    int status = -1;     // exit status, or -1 when the command didn't exit
    std::string output;  // standard output (and standard error, if merged)
};

// Runs `command` through the shell in `dir`, with `path_prefix` (when not
// empty) put first on PATH, capturing standard output.
CommandResult run_in(const std::filesystem::path& dir, const std::string& command,
                     const std::string& path_prefix = "");

// Quotes `text` as one word for the shell.
std::string shell_quote(std::string_view text);

Bytes read_file(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);
void write_text(const std::filesystem::path& path, std::string_view text);

// The names of the entries of `dir`, sorted.
std::vector<std::string> file_names(const std::filesystem::path& dir);

// True when a lock of one's own on the directory `dir` can be had at once:
// no run in it holds the directory.
bool directory_lock_is_free(const std::filesystem::path& dir);

// True when the process `pid` waits for a lock taken with flock: a blocked
// request of its stands in /proc/locks.
bool waits_for_flock(pid_t pid);

// The processes that work in `dir`: whose current directory, or a file they
// hold open, lies in it or below.
std::vector<pid_t> processes_working_in(const std::filesystem::path& dir);

// Writes an executable shell script named `name` with `body` into `dir`.
void write_script(const std::filesystem::path& dir, const std::string& name, std::string_view body);

// The variable naming a directory whose vorska, vorska-check and
// vorska-examine the tests run instead of those they were built with (the
// memcheck run gives a dynamically linked build of its own).
constexpr const char* commands_variable = "VORSKA_TEST_COMMANDS";

// The project's source tree, and the directory that holds the zmac front
// end and nothing else: that of the build commands_variable names, else
// the one built with the tests.
std::filesystem::path source_dir();
std::filesystem::path tools_dir();

// The commands the tests run: those of the directory commands_variable
// names, else those built with the tests.
std::filesystem::path vorska_binary();
std::filesystem::path check_binary();
std::filesystem::path examine_binary();

// Every example program: examples/*/*.a.
std::vector<std::filesystem::path> example_sources();

// The text of the example `name`: examples/NAME/NAME.a.
std::string example_text(std::string_view name);

// True when `text` holds `part`.
bool contains(std::string_view text, std::string_view part);

// Runs `work` in a child process whose files may grow to `limit` bytes at
// most (RLIMIT_FSIZE, SIGXFSZ ignored) and whose standard output goes to
// /dev/null; gives what `work` gave back, or false when the child did not
// finish.
bool run_with_file_size_limit(unsigned long limit, const std::function<bool()>& work);

// ---- The commands in this process -----------------------------------------

// A command line as getopt_long wants it: `name` first, then `words`.
struct CommandLine {
    CommandLine(const char* name, std::vector<std::string> words);
    int argc() const { return static_cast<int>(strings.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

// What a command run in this process gave back and wrote.
struct InProcessRun {
    int status = -1;
    std::string out;  // its output stream
    std::string err;  // its message stream
};

// The entry of a command: its arguments, its output stream and its message
// stream, giving the exit status (run_vorska, run_vorska_check, and
// run_examine with its terminal flag bound).
using CommandEntry = std::function<int(int, char**, std::FILE*, std::FILE*)>;

// Runs `command` in this process on the command line `name` `words`, its
// two streams on temporary files, or its output on `out` when given (the
// caller keeps it; `InProcessRun::out` then stays empty).
InProcessRun run_in_process(const CommandEntry& command, const char* name,
                            std::vector<std::string> words, std::FILE* out = nullptr);

// run_examine on the command line "vorska-examine" `words` in this process,
// its streams captured, with colour in the map when `terminal`.
InProcessRun examine_in_process(std::vector<std::string> words, bool terminal = false);

// Puts tools_dir() first on PATH for the object's lifetime, so that a
// command run in this process finds the zmac front end.
struct ToolsOnPath {
    ToolsOnPath();
    ~ToolsOnPath();
    ToolsOnPath(const ToolsOnPath&) = delete;
    ToolsOnPath& operator=(const ToolsOnPath&) = delete;
    std::string saved;
};

// ---- Permissions ---------------------------------------------------------
// Root reads and writes whatever the permissions say, so the tests of
// permissions run as an unprivileged user when the tests run as root: the
// user "nobody", or as themselves otherwise.

struct Unprivileged {
    bool needed = false;  // the tests run as root
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user the permission tests run as; fails the test when the tests run as
// root and there is no user "nobody".
Unprivileged unprivileged_user();

// Makes this process `user` when `user.needed` (no supplementary groups,
// then the group, then the user); false when a step fails.  Safe between
// fork and exec: it only makes system calls.
bool become(const Unprivileged& user);

// Gives `path` and everything below it to the unprivileged user when the
// tests run as root, so that it may work there.
void hand_to_unprivileged(const std::filesystem::path& path);

// Where the unprivileged user reaches `path`, a program or a directory of
// them: `path` itself when the user may already reach it (every directory
// above it searchable by all, `path` the user's or open to all), else a copy
// in a directory of this process's open to all users, made once and removed
// at exit.  A checkout may lie below a directory only root may enter.
std::filesystem::path reachable_by_unprivileged(const std::filesystem::path& path);

// Runs `work` in a child process that is the unprivileged user; gives what
// `work` gave back, or false when the child did not finish or could not
// become the user.
bool run_unprivileged(const std::function<bool()>& work);

// ---- Child processes -----------------------------------------------------

// How a child process is started.
struct ChildStart {
    std::vector<std::string> words;     // the program's path first, then its arguments
    std::filesystem::path dir;          // its current directory
    std::string path;                   // its PATH; empty: this process's
    int input = -1;                     // its standard input; -1: this process's
    int output = -1;                    // its standard output; -1: this process's
    int errors = -1;                    // its standard error; -1: this process's
    std::filesystem::path output_file;  // its standard output made this file (mode 0600) instead
    std::filesystem::path errors_file;  // its standard error made this file (mode 0600) instead
    bool own_group = false;             // in a process group of its own
    Unprivileged user;                  // the user it becomes (when `user.needed`)
    // RLIMIT_FSIZE; 0: none.  SIGXFSZ is then ignored, unless signal_defaults.
    unsigned long file_size_limit = 0;
    // SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGXFSZ at their default actions
    // and no signal blocked, whatever this process has; but `ignored_signal`
    // (when not 0) ignored, as nohup leaves SIGHUP.
    bool signal_defaults = false;
    int ignored_signal = 0;
    std::vector<int> closed;  // descriptors it closes first
    int gate = -1;            // it reads a byte (or the end) from this before it runs; -1: none
    bool traced = false;      // it asks to be traced (PTRACE_TRACEME) and stops before it runs
};

// Forks and runs `start`: the child's pid, or -1 when it could not be
// forked.  The child ends with status 127 when a step before the program
// fails.
pid_t start_child(const ChildStart& start);

// ---- Module images -------------------------------------------------------

// The low and high images of one assembly at two origins.
struct ImagePair {
    Bytes low;
    Bytes high;
};

// The 28-byte images of a small program: zeros in the reserved prefix, and
// three bytes (at 20, 23 and 27) that are high bytes of addresses in the
// first page, 00 in the low image and 01 in the high one.  Its module is
// tests/data/three_addresses.dll.
ImagePair three_address_images();

// The file tests/data/`name`: golden module files (see tests/data/README.md).
std::filesystem::path golden_path(std::string_view name);
Bytes golden(std::string_view name);

// The module of three_address_images(), tests/data/three_addresses.dll.
Bytes three_address_module();

// The one-page module with nine code bytes at 16 to 24 and one bmap byte,
// 0x21 at offset 258: tests/data/nine_code_bytes.dll.
Bytes nine_byte_module();

// The unpacked module made in memory from `low` and `high`; a test failure
// when it can't be made.
Bytes make_module(const Bytes& low, const Bytes& high);

// The packed form of the unpacked module `module`; a test failure when it
// can't be made.
Bytes pack(const Bytes& module);

// This process's environment, one "NAME=VALUE" entry each.
std::vector<std::string> inherited_environment();

// Assembles `source_text` as it stands with pasmo, the assembler the zmac
// front end runs, and gives the image; empty when the assembly fails.  The
// image a test compares a command's output with: it comes from pasmo
// alone, so no process of the tool's own is part of the reference.
Bytes assemble_text(const std::string& source_text);

// Assembles `source_text` with pasmo with the operand of its
// ORG line set to `page` * 256, as the builder's variants are, and gives the
// image; empty when the assembly fails.
Bytes assemble_at_page(const std::string& source_text, unsigned page);

}  // namespace vorska::testing
