/*
 * Carries one session from disk images to console text: run_cpm gets the simulator built, fills a
 * private run directory with disks, starts the child on two pipes and lets converse type and
 * listen until it ends. Failures are reported as text, either in CpmRun::problem or as a returned
 * string that is empty on success. Two file locks order separate processes, one around the build
 * and one around the simulator's run. The prompts and names in facts() serve both session, which
 * plans the typing, and session_lines, which cuts the result into lines.
 */
#include "cpm/real_cpm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vorska::testing {
namespace {

namespace fs = std::filesystem;

// The disk format of z80pack's images for cpmtools: 8" single density.
constexpr const char* disk_format = "ibm-3740";
// Library images of a different length are refused, and the blank drive C is made with exactly
// this many bytes.
constexpr std::size_t disk_size = 256256;
constexpr std::uint8_t empty_directory_byte = 0xE5;  // a blank disk, an empty directory
// One lock for every cpmsim run of the machine: its pipes are one set.
constexpr const char* run_lock_path = "/tmp/vorska-cpmsim.lock";
constexpr const char* halted_text = "System halted";

struct SystemFacts {
    const char* name;
    const char* disk_stem;  // its images: STEM-1.dsk, STEM-2.dsk
    const char* prompt;
    const char* bye;  // the command that halts the simulator
};

const SystemFacts& facts(CpmSystem system)
{
    // The rows must keep the order of CpmSystem's enumerators, whose value is the index: mpm2 is 2
    // and gets the "mpm" row. Being static, the table outlives the call and the returned reference
    // stays valid.
    static const SystemFacts table[] = {
        {"CP/M 2.2", "cpm22", "A>", "bye"},
        {"CP/M 3", "cpm3", "A>", "a:bye"},
        {"MP/M II", "mpm", "0A>", "bye"},
    };
    return table[static_cast<int>(system)];
}

// The build directory's copy of the tree and its cpmsim.
fs::path built_tree()
{
    return fs::path(VORSKA_BUILD_DIR) / "z80pack";
}
fs::path cpmsim_binary()
{
    return built_tree() / "cpmsim" / "cpmsim";
}
fs::path tools_of_tree()
{
    return built_tree() / "cpmsim" / "srctools";
}

// Holds an exclusive flock on `path` while it lives.
struct FileLock {
    explicit FileLock(const fs::path& path)
    {
        // Close-on-exec matters here: a program that inherited this descriptor would keep the lock
        // held after the destructor closed it.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // The call blocks until the present holder lets go; a signal can interrupt that wait,
            // which is then taken up again.
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A copy would close the same descriptor a second time and end the lock early.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    int fd = -1;
};

// Makes every file and directory under `dir` writable by its owner: the
// copy keeps the read-only modes of the shared tree.
void make_writable(const fs::path& dir)
{
    std::error_code error;
    // The directory itself comes first, since the iterator below yields only what lies inside it.
    fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add, error);
    for (const auto& entry : fs::recursive_directory_iterator(dir, error)) {
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, error);
    }
}

// The caller must hold the build lock. The stamp records the path of the tree that was copied, so
// naming another tree causes a rebuild, while edits inside the same tree do not.
std::string build_once()
{
    const fs::path tree = z80pack_tree();
    const fs::path stamp = built_tree() / "built-from";
    std::error_code error;
    if (fs::exists(cpmsim_binary(), error) && read_text(stamp) == tree.string()) {
        return "";
    }
    // The old copy has to go first: fs::copy without an overwrite option reports an error for a
    // file that already exists. This also removes the old stamp.
    fs::remove_all(built_tree(), error);
    fs::create_directories(built_tree(), error);
    fs::copy(tree, built_tree(), fs::copy_options::recursive, error);
    if (error) {
        return "can't copy " + tree.string() + ": " + error.message();
    }
    make_writable(built_tree());
    const CommandResult make = run_in(
        built_tree() / "cpmsim",
        "make -C srcsim -j2 >build.log 2>&1 && make -C srctools >>build.log 2>&1 && echo built");
    if (make.status != 0 || !fs::exists(cpmsim_binary(), error) ||
        !fs::exists(tools_of_tree() / "cpmrecv", error)) {
        return "building cpmsim failed: see " + (built_tree() / "cpmsim" / "build.log").string();
    }
    // Written last, so that a build that failed or was interrupted has no stamp and is done again
    // by the next process.
    write_text(stamp, tree.string());
    return "";
}

// Runs a command line through the shell in `dir`; its output when it fails.
bool run_tool(const fs::path& dir, const std::string& command, std::string& problem)
{
    const CommandResult result = run_in(dir, command + " 2>&1");
    if (result.status != 0) {
        problem = command + ": " + result.output;
        return false;
    }
    return true;
}

// The disks of a run in `dir`/disks: copies of the system's two, a blank
// drive C holding `files`; under CP/M 3 without PROFILE.SUB, so that the
// command interpreter starts at its prompt.
bool prepare_disks(CpmSystem system, const std::vector<CpmFile>& files, const fs::path& dir,
                   std::string& problem)
{
    const fs::path disks = dir / "disks";
    const fs::path library = z80pack_tree() / "cpmsim" / "disks" / "library";
    std::error_code error;
    fs::create_directories(disks, error);
    const std::string stem = facts(system).disk_stem;
    const char* const drives[] = {"drivea.dsk", "driveb.dsk"};
    for (int i = 0; i < 2; ++i) {
        const fs::path image = library / (stem + "-" + std::to_string(i + 1) + ".dsk");
        // The image passes through memory so that its length can be checked before it becomes a
        // drive; for CP/M 3, cpm3-1.dsk becomes drivea.dsk and cpm3-2.dsk driveb.dsk.
        const Bytes bytes = read_file(image);
        if (bytes.size() != disk_size) {
            problem = "no disk image " + image.string();
            return false;
        }
        write_file(disks / drives[i], bytes);
    }
    write_file(disks / "drivec.dsk", Bytes(disk_size, empty_directory_byte));
    if (system == CpmSystem::cpm3 &&
        !run_tool(disks, std::string("cpmrm -f ") + disk_format + " drivea.dsk 0:profile.sub",
                  problem)) {
        return false;
    }
    if (files.empty()) {
        return true;
    }
    // cpmcp copies from host files, so the bytes are first written out under their CP/M names. One
    // command then takes them all to user area 0 of drive C.
    const fs::path staging = dir / "files";
    fs::create_directories(staging, error);
    std::string names;
    for (const CpmFile& file : files) {
        write_file(staging / file.name, file.bytes);
        names += " " + shell_quote((staging / file.name).string());
    }
    return run_tool(
        disks, std::string("cpmcp -f ") + disk_format + " drivec.dsk" + names + " 0:", problem);
}

// The whole tail must lie at or after `from`, so a prompt that was already answered can't match
// again. With text "A>" and from 2, the test is 2 >= 2 + 2, which fails until new output arrives.
bool ends_with(const std::string& text, std::size_t from, const std::string& tail)
{
    return text.size() >= from + tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Starts cpmsim in `dir` with pipes for its console; its pid, or -1.
pid_t start_cpmsim(const fs::path& dir, int& to_console, int& from_console)
{
    int in[2];
    int out[2];
    // Without close-on-exec the child could inherit the writing end of its own input and would
    // then never see end of file there.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return -1;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    const std::string path =
        "PATH=" + tools_of_tree().string() + ":" +
        (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    // A process group of its own: cpmsim and the cpmrecv it starts end together.
    testing::ChildStart start;
    start.words = {cpmsim_binary().string()};
    start.dir = dir;
    // Drops the five characters of "PATH=". The tree's tools come first in the list, so its own
    // cpmrecv is found before another one.
    start.path = path.substr(5);
    start.input = in[0];
    start.output = out[1];
    start.errors = out[1];
    start.own_group = true;
    // The parent's copies of the child's ends are closed right after the start: while it held
    // out[1], reading the console would never reach end of file. From success on, the caller owns
    // the other two ends, which converse closes.
    const pid_t pid = testing::start_child(start);
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return -1;
    }
    ::setpgid(pid, pid);
    to_console = in[1];
    from_console = out[0];
    return pid;
}

// Types the steps as their prompts appear and gathers the console until
// cpmsim ends, the time limit passes or the console limit is reached.
void converse(pid_t pid, int to_console, int from_console, const std::vector<ConsoleStep>& steps,
              CpmRun& run)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(cpm_run_time_limit);
    std::size_t next = 0;
    std::size_t since = 0;  // where the output since the last step begins
    if (steps.empty()) {
        ::close(to_console);
        to_console = -1;
    }
    char buffer[4096];
    bool open = true;
    // Each pass waits at most 100 ms, so the deadline is noticed even when the console is silent.
    // A read can carry the output past the limit, by up to 4095 bytes: 1048575 held plus a full
    // buffer of 4096.
    while (open && run.console.size() < cpm_console_limit && clock::now() < deadline) {
        pollfd p{from_console, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        // A hang-up with no data also counts as ready; the read then returns 0, which ends the
        // loop.
        if (ready > 0) {
            const ssize_t n = ::read(from_console, buffer, sizeof buffer);
            if (n > 0) {
                run.console.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                open = false;
            }
        }
        // Tested on each pass, with or without new output, and at most one step is typed per pass.
        // A step with an empty wait_for is typed at once.
        if (next < steps.size() && ends_with(run.console, since, steps[next].wait_for)) {
            const std::string& text = steps[next].send;
            const ssize_t written = ::write(to_console, text.data(), text.size());
            // A short write counts as a failure too. Leaving with `open` still true makes the code
            // below kill the process group.
            if (written != static_cast<ssize_t>(text.size())) {
                run.problem = "can't type at the console";
                break;
            }
            since = run.console.size();
            if (++next == steps.size()) {
                ::close(to_console);  // a closed standard input from here on
                to_console = -1;
            }
        }
    }
    // Still open when the run ended before the last step was typed.
    if (to_console >= 0) {
        ::close(to_console);
    }
    ::close(from_console);
    // End of file was not seen, so the child may still be running and the wait below could block.
    // The negative pid addresses its whole group.
    if (open) {
        ::kill(-pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::kill(-pid, SIGKILL);  // a cpmrecv left behind
    // The message alone is not enough: the console must have reached end of file and the process
    // must have exited by itself with status 0. A killed run fails both of these.
    run.halted = !open && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                 run.console.find(halted_text) != std::string::npos;
    if (open && run.problem.empty()) {
        run.problem = run.console.size() >= cpm_console_limit ? "console limit reached"
                                                              : "time limit reached";
    }
}

}  // namespace

const char* system_name(CpmSystem system)
{
    return facts(system).name;
}

const char* system_prompt(CpmSystem system)
{
    return facts(system).prompt;
}

fs::path z80pack_tree()
{
    const char* value = std::getenv(z80pack_variable);
    return value != nullptr && *value != '\0' ? fs::path(value) : fs::path();
}

std::string prepare_cpmsim()
{
    // Evaluated once per process, so later calls get the same answer, a failure included. Other
    // processes wait at the lock and then find the finished stamp.
    static const std::string problem = [] {
        if (z80pack_tree().empty()) {
            return std::string(z80pack_skip_message);
        }
        std::error_code error;
        fs::create_directories(VORSKA_BUILD_DIR, error);
        // The lock file lies beside the z80pack copy and not in it, because build_once deletes
        // that directory while the lock is held.
        FileLock lock(fs::path(VORSKA_BUILD_DIR) / "z80pack.lock");
        return build_once();
    }();
    return problem;
}

std::vector<ConsoleStep> session(CpmSystem system, const std::vector<std::string>& commands)
{
    std::vector<ConsoleStep> steps;
    const std::string prompt = system_prompt(system);
    // MP/M II is loaded from a running CP/M 2.2, so the first step answers that system's "A>".
    // With the one command "dir" the steps are "mpmldr" at "A>", then "dir" and "bye" at "0A>".
    if (system == CpmSystem::mpm2) {
        steps.push_back({facts(CpmSystem::cpm22).prompt, "mpmldr\r"});
    }
    for (const std::string& command : commands) {
        // A command that holds a CR is sent unchanged: "c:life\rq" types the command and then a
        // lone q with no CR after it.
        steps.push_back(
            {prompt, command.find('\r') == std::string::npos ? command + "\r" : command});
    }
    steps.push_back({prompt, std::string(facts(system).bye) + "\r"});
    return steps;
}

CpmRun run_cpm(CpmSystem system, const std::vector<CpmFile>& files,
               const std::vector<ConsoleStep>& steps)
{
    CpmRun run;
    // A console that ends early must not end this process.
    std::signal(SIGPIPE, SIG_IGN);
    run.problem = prepare_cpmsim();
    if (!run.problem.empty()) {
        return run;
    }
    std::error_code error;
    const fs::path runs = fs::path(VORSKA_BUILD_DIR) / "cpm-runs";
    fs::create_directories(runs, error);
    std::string pattern = (runs / "run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        run.problem = "can't make a run directory under " + runs.string();
        return run;
    }
    // mkdtemp has replaced the X's in place, so the pattern now holds the real name.
    const fs::path dir = pattern;
    // The disks are made before the run lock is taken, since this directory belongs to this run
    // alone. The lock then lasts until converse has reaped the child and killed its group.
    if (prepare_disks(system, files, dir, run.problem)) {
        FileLock lock(run_lock_path);
        int to_console = -1;
        int from_console = -1;
        const pid_t pid = start_cpmsim(dir, to_console, from_console);
        if (pid < 0) {
            run.problem = std::string("can't start cpmsim: ") + std::strerror(errno);
        } else {
            converse(pid, to_console, from_console, steps, run);
        }
    }
    if (std::getenv("VORSKA_SHOW_SESSION") != nullptr) {
        std::printf("---- %s\n%s\n", system_name(system), run.console.c_str());
    }
    // Only a halted run's directory is removed; after other outcomes the disks stay for
    // inspection.
    if (run.halted) {
        fs::remove_all(dir, error);
    } else if (run.problem.empty()) {
        run.problem = "the simulator did not halt; its run is in " + dir.string();
    }
    return run;
}

std::vector<std::string> session_lines(CpmSystem system, const std::string& console)
{
    std::vector<std::string> lines;
    // The prompt must begin a line. Under MP/M II this passes over the "A>" where the loader was
    // typed, as the search is for "0A>"; the + 1 below skips the newline itself.
    const std::size_t start = console.find(std::string("\n") + system_prompt(system));
    if (start == std::string::npos) {
        return lines;
    }
    std::istringstream in(console.substr(start + 1));
    for (std::string line; std::getline(in, line);) {
        std::erase(line, '\r');
        lines.push_back(line);
        if (line == halted_text) {
            break;
        }
    }
    return lines;
}

}  // namespace vorska::testing
