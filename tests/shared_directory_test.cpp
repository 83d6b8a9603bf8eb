// Runs that share a current directory, end to end: the real vorska and
// vorska-check with the real assembler front end, started side by side in
// real directories.  Every run writes its work files under the same fixed
// names, so runs in one directory must take turns and runs in different
// directories must not wait for each other.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "user_contract.h"

namespace vorska::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* waiting_line = "vorska-check: waiting for another run in this directory\n";

// Rounds of the tests below; VORSKA_RACE_ROUNDS and VORSKA_KILL_ROUNDS give
// more for a long run.
constexpr int race_rounds = 3;
constexpr int kill_rounds = 8;
constexpr int orphan_rounds = 6;

int rounds(const char* variable, int fallback)
{
    const char* text = std::getenv(variable);
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// One run started as a child of the test: standard output and error go to
// files outside the directory it runs in.
struct Child {
    pid_t pid = -1;
    fs::path output;
    fs::path errors;
};

// Children started with a gate block until it opens, so that they all begin
// at the same moment.
struct Gate {
    Gate()
    {
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            ends[0] = ends[1] = -1;
        }
    }
    ~Gate()
    {
        open();
        if (ends[0] >= 0) {
            ::close(ends[0]);
        }
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    void open()
    {
        if (ends[1] >= 0) {
            ::close(ends[1]);
            ends[1] = -1;
        }
    }
    int ends[2] = {-1, -1};
};

// Starts `words` (the program first) in `dir` with the front end first on
// PATH, in a process group of its own; `gate` (when given) holds it back.
Child start(const fs::path& dir, std::vector<std::string> words, const fs::path& logs,
            const std::string& name, const Gate* gate = nullptr,
            const testing::Unprivileged& user = {})
{
    Child child{-1, logs / (name + ".out"), logs / (name + ".err")};
    std::string path =
        (user.needed ? testing::reachable_by_unprivileged(tools_dir()) : tools_dir()).string();
    if (const char* inherited = std::getenv("PATH")) {
        path += ":" + std::string(inherited);
    }
    const int out = ::open(child.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(child.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0 && err >= 0) {
        testing::ChildStart start;
        start.words = std::move(words);
        start.dir = dir;
        start.path = path;
        start.output = out;
        start.errors = err;
        start.own_group = true;
        start.user = user;
        if (gate != nullptr) {
            start.closed = {gate->ends[1]};
            start.gate = gate->ends[0];
        }
        child.pid = testing::start_child(start);
    }
    for (const int descriptor : {out, err}) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
    return child;
}

// True once `child` has ended, without waiting for it.
bool has_ended(const Child& child)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == child.pid;
}

// Waits for `child`: its exit status, or -1 when it did not exit.
int finish(const Child& child)
{
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to `limit` for `child`, then kills it: its exit status, or -1
// when it did not exit in time.
int finish_within(const Child& child, Clock::duration limit)
{
    const Clock::time_point start = Clock::now();
    while (!has_ended(child) && Clock::now() - start < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!has_ended(child)) {
        ::kill(child.pid, SIGKILL);
        finish(child);
        return -1;
    }
    return finish(child);
}

// Waits until `child` waits for a directory lock (20 s at most); false when
// it ended or did not come to wait.
bool comes_to_wait(const Child& child)
{
    const Clock::time_point start = Clock::now();
    while (!waits_for_flock(child.pid)) {
        if (has_ended(child) || Clock::now() - start > std::chrono::seconds(20)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::string> vorska_words(const std::string& source)
{
    return {vorska_binary().string(), source};
}

std::vector<std::string> check_words(const std::string& source)
{
    return {check_binary().string(), source};
}

// A source of its own for `n`: a few address-dependent words and a length
// that differs from the others.
std::string generated_source(int n)
{
    std::string text = "; generated source " + std::to_string(n) + "\n\tORG\t#8000\n";
    text += "\tjr\tstart\n\tds\t14\nstart:\tld\thl,table\n\tld\tde,$\n\tcall\thelper\n\tret\n";
    text += "helper:\tld\ta," + std::to_string(n) + "\n\tld\tbc,start+" + std::to_string(n) + "\n";
    text += "\tret\n\tds\t" + std::to_string(100 * n + 7) + "\n";
    text += "table:\tdw\tstart,helper,table\n\tdb\t" + std::to_string(n) + ",\"gen\"\n";
    return text;
}

struct Built {
    std::string name;    // the source's file name
    std::string text;    // the source
    Bytes module;        // the module built alone
    std::string output;  // what the build alone printed
};

// `name` with `text` built alone in a directory of its own.
Built build_alone(const std::string& name, const std::string& text)
{
    TempDir dir;
    TempDir logs;
    write_text(dir.path / name, text);
    const Child child = start(dir.path, vorska_words(name), logs.path, "alone");
    const int status = finish(child);
    Built built{name, text, {}, read_text(child.output)};
    const fs::path module = dir.path / (fs::path(name).stem().string() + ".dll");
    if (status == complete_build) {
        built.module = read_file(module);
    }
    return built;
}

// True when a run that ended with `status` left in `module` the module of
// `built` alone, with the same output.
bool same_as_alone(const Built& built, int status, const fs::path& module, const Child& run)
{
    return status == complete_build && read_file(module) == built.module &&
           read_text(run.output) == built.output;
}

std::string example_text(const std::string& stem)
{
    return read_text(source_dir() / "examples" / stem / (stem + ".a"));
}

bool has_work_files(const fs::path& dir)
{
    for (const char* name : work_file_names) {
        if (fs::exists(dir / name)) {
            return true;
        }
    }
    return false;
}

// True when the lock on `dir` comes free within `limit`.  A run killed
// while it starts the assembler leaves a child that holds the descriptor
// until its exec closes it, a moment later.
bool lock_comes_free(const fs::path& dir, Clock::duration limit)
{
    const Clock::time_point start = Clock::now();
    while (!directory_lock_is_free(dir)) {
        if (Clock::now() - start > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Holds the lock that vorska takes on `dir` for the object's lifetime.
struct HeldLock {
    explicit HeldLock(const fs::path& dir)
        : descriptor(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        held = descriptor >= 0 && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void release()
    {
        if (descriptor >= 0) {
            ::close(descriptor);
            descriptor = -1;
        }
    }
    int descriptor = -1;
    bool held = false;
};

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void figure(const std::string& name, const std::string& value)
{
    std::cout << "[ figure   ] " << name << ": " << value << "\n";
    ::testing::Test::RecordProperty(name, value);
}

// Eight different sources, the examples and generated ones, built at the same
// moment in one directory: each one's module is the one it gets alone.
TEST(SharedDirectory, EightBuildsAtOnceEachWriteTheirOwnModule)
{
    std::vector<Built> sources;
    for (const char* stem : {"hello", "life", "monitor"}) {
        sources.push_back(build_alone(std::string(stem) + ".a", example_text(stem)));
    }
    for (int n = 1; sources.size() < 8; ++n) {
        sources.push_back(build_alone("gen" + std::to_string(n) + ".a", generated_source(n)));
    }
    for (const Built& source : sources) {
        ASSERT_FALSE(source.module.empty()) << source.name << " does not build alone";
    }

    TempDir dir;
    TempDir logs;
    for (const Built& source : sources) {
        write_text(dir.path / source.name, source.text);
    }
    const int total = rounds("VORSKA_RACE_ROUNDS", race_rounds);
    int wrong = 0;
    int wrong_but_complete = 0;  // a wrong module with the status of success
    for (int round = 0; round < total; ++round) {
        std::vector<Child> children;
        {
            Gate gate;
            for (const Built& source : sources) {
                children.push_back(
                    start(dir.path, vorska_words(source.name), logs.path, source.name, &gate));
            }
        }
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const Built& source = sources[i];
            const int status = finish(children[i]);
            const fs::path module = dir.path / (fs::path(source.name).stem().string() + ".dll");
            const bool right = same_as_alone(source, status, module, children[i]);
            wrong += right ? 0 : 1;
            wrong_but_complete += !right && status == complete_build ? 1 : 0;
            EXPECT_EQ(status, complete_build) << source.name << ", round " << round;
            EXPECT_EQ(read_file(module), source.module) << source.name << ", round " << round;
            EXPECT_EQ(read_text(children[i].output), source.output)
                << source.name << ", round " << round;
            EXPECT_EQ(read_text(dir.path / source.name), source.text) << source.name;
        }
        EXPECT_FALSE(has_work_files(dir.path)) << "round " << round;
    }
    figure("shared_directory_race",
           std::to_string(total) + " rounds, " + std::to_string(total * sources.size()) +
               " builds, " + std::to_string(wrong) + " wrong, " +
               std::to_string(wrong_but_complete) + " of them with status 1");
}

// A build and a check of another source, started together in one directory.
TEST(SharedDirectory, BuildAndCheckOfAnotherSourceAtOnce)
{
    const Built built = build_alone("hello.a", example_text("hello"));
    ASSERT_FALSE(built.module.empty());
    TempDir alone;
    TempDir logs;
    write_text(alone.path / "life.a", example_text("life"));
    const Child alone_check = start(alone.path, check_words("life.a"), logs.path, "alone");
    ASSERT_EQ(finish(alone_check), check_passed);
    const std::string report = read_text(alone_check.output);

    TempDir dir;
    write_text(dir.path / "hello.a", built.text);
    write_text(dir.path / "life.a", example_text("life"));
    const int total = rounds("VORSKA_RACE_ROUNDS", race_rounds);
    int wrong = 0;
    for (int round = 0; round < total; ++round) {
        std::vector<Child> children;
        {
            Gate gate;
            children.push_back(start(dir.path, vorska_words("hello.a"), logs.path, "build", &gate));
            children.push_back(start(dir.path, check_words("life.a"), logs.path, "check", &gate));
        }
        const int build_status = finish(children[0]);
        const int check_status = finish(children[1]);
        const bool right =
            same_as_alone(built, build_status, dir.path / "hello.dll", children[0]) &&
            check_status == check_passed && read_text(children[1].output) == report;
        wrong += right ? 0 : 1;
        EXPECT_EQ(build_status, complete_build) << "round " << round;
        EXPECT_EQ(check_status, check_passed) << "round " << round;
        EXPECT_EQ(read_file(dir.path / "hello.dll"), built.module) << "round " << round;
        EXPECT_EQ(read_text(children[0].output), built.output) << "round " << round;
        EXPECT_EQ(read_text(children[1].output), report) << "round " << round;
        const std::string errors = read_text(children[1].errors);
        EXPECT_TRUE(errors.empty() || errors == waiting_line) << errors;
        EXPECT_EQ(fs::exists(dir.path / "life.dll"), false) << "the check writes no module";
        EXPECT_FALSE(has_work_files(dir.path)) << "round " << round;
    }
    figure("build_and_check",
           std::to_string(total) + " rounds, " + std::to_string(wrong) + " with a wrong result");
}

// A run waits, before it touches anything, while another holds the
// directory; vorska says nothing of it, vorska-check says it on standard
// error.
TEST(SharedDirectory, RunWaitsUntouchedWhileTheDirectoryIsHeld)
{
    const Built built = build_alone("hello.a", example_text("hello"));
    ASSERT_FALSE(built.module.empty());
    TempDir logs;
    const struct {
        const char* name;
        std::vector<std::string> words;
        int status;
        std::string errors;
    } cases[] = {{"vorska", vorska_words("hello.a"), complete_build, ""},
                 {"vorska-check", check_words("hello.a"), check_passed, waiting_line}};
    for (const auto& c : cases) {
        TempDir dir;
        write_text(dir.path / "hello.a", built.text);
        HeldLock lock(dir.path);
        ASSERT_TRUE(lock.held);
        const Child child = start(dir.path, c.words, logs.path, c.name);
        EXPECT_TRUE(comes_to_wait(child)) << c.name << " did not wait";
        EXPECT_EQ(file_names(dir.path), std::vector<std::string>{"hello.a"}) << c.name;
        lock.release();
        EXPECT_EQ(finish(child), c.status) << c.name;
        EXPECT_EQ(read_text(child.errors), c.errors) << c.name;
        if (c.status == complete_build) {
            EXPECT_EQ(read_text(child.output), built.output);
            EXPECT_EQ(read_file(dir.path / "hello.dll"), built.module);
        }
    }
}

// A current directory that can't be opened for the lock, only searched and
// written: both commands fail before they touch anything.  Root opens it
// all the same, so both run as an unprivileged user.
TEST(SharedDirectory, DirectoryThatCannotBeLockedFailsTheRun)
{
    TempDir source_dir;
    TempDir logs;
    TempDir dir;
    write_text(source_dir.path / "hello.a", example_text("hello"));
    const std::string source = (source_dir.path / "hello.a").string();
    testing::hand_to_unprivileged(source_dir.path);
    testing::hand_to_unprivileged(dir.path);
    fs::permissions(dir.path, fs::perms::owner_write | fs::perms::owner_exec);
    const testing::Unprivileged user = testing::unprivileged_user();
    std::vector<std::string> build_words = vorska_words(source);
    std::vector<std::string> check_words_as_user = check_words(source);
    build_words[0] = testing::reachable_by_unprivileged(build_words[0]).string();
    check_words_as_user[0] = testing::reachable_by_unprivileged(check_words_as_user[0]).string();
    const Child build = start(dir.path, build_words, logs.path, "build", nullptr, user);
    const Child check = start(dir.path, check_words_as_user, logs.path, "check", nullptr, user);
    const int build_status = finish(build);
    const int check_status = finish(check);
    fs::permissions(dir.path, fs::perms::owner_all);
    EXPECT_EQ(build_status, 0);
    EXPECT_EQ(read_text(build.output), "");
    EXPECT_EQ(read_text(build.errors),
              "vorska: cannot lock the current directory: Permission denied\n");
    EXPECT_EQ(check_status, 2);
    EXPECT_EQ(read_text(check.output), "");
    EXPECT_EQ(read_text(check.errors),
              "vorska-check: cannot lock the current directory: Permission denied\n");
    EXPECT_TRUE(fs::is_empty(dir.path));
    EXPECT_FALSE(fs::exists(source_dir.path / "hello.dll"));
    EXPECT_EQ(read_text(source_dir.path / "hello.a"), example_text("hello"));
}

// The lock is on the current directory, where the work files are, not on
// the directory of the source or of its module.
TEST(SharedDirectory, LockIsOnTheCurrentDirectoryNotTheSources)
{
    const Built built = build_alone("game.a", example_text("hello"));
    ASSERT_FALSE(built.module.empty());
    TempDir top;
    TempDir logs;
    fs::create_directories(top.path / "src");
    fs::create_directories(top.path / "work");
    write_text(top.path / "src" / "game.a", built.text);
    {
        HeldLock source_lock(top.path / "src");
        ASSERT_TRUE(source_lock.held);
        const Child child = start(top.path / "work", vorska_words("../src/game.a"), logs.path, "a");
        EXPECT_EQ(finish_within(child, std::chrono::seconds(30)), complete_build)
            << "waited for the source's directory";
    }
    EXPECT_EQ(read_file(top.path / "src" / "game.dll"), built.module);
    fs::remove(top.path / "src" / "game.dll");

    HeldLock work_lock(top.path / "work");
    ASSERT_TRUE(work_lock.held);
    const Child child = start(top.path / "work", vorska_words("../src/game.a"), logs.path, "b");
    EXPECT_TRUE(comes_to_wait(child)) << "did not wait for the current directory";
    EXPECT_TRUE(fs::is_empty(top.path / "work"));
    EXPECT_FALSE(fs::exists(top.path / "src" / "game.dll"));
    work_lock.release();
    EXPECT_EQ(finish(child), complete_build);
    EXPECT_EQ(read_file(top.path / "src" / "game.dll"), built.module);
}

// Where a killed build was when the kill came, from what it left on disk
// (the module is removed before each killed build).
std::string stage_of(const fs::path& dir, const fs::path& module, const Bytes& complete)
{
    const bool variants = fs::exists(dir / "1.a") || fs::exists(dir / "2.a");
    const bool high = fs::exists(dir / "2.bin");
    const bool low = fs::exists(dir / "1.bin");
    if (!fs::exists(module)) {
        return low ? "image" : high ? "assembling 1.a" : variants ? "variants or 2.a" : "start";
    }
    if (has_work_files(dir)) {
        return "image or removing work files";
    }
    return read_file(module) == complete ? "module complete" : "packing";
}

// Waits until `path` exists (or, with `present` false, is gone) or `child`
// has ended; the time it took.  With `spin` it polls without sleeping, for
// the short stages.
Clock::duration wait_for_file(const fs::path& path, const Child& child, bool spin = false,
                              bool present = true)
{
    const Clock::time_point start = Clock::now();
    while (fs::exists(path) != present && !has_ended(child)) {
        if (!spin) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    return Clock::now() - start;
}

// Waits `microseconds` without sleeping, for delays shorter than a sleep.
void spin_for(long microseconds)
{
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(microseconds);
    while (Clock::now() < end) {
    }
}

long microseconds_of(Clock::duration span)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(span).count());
}

// A build killed with SIGKILL at a random moment: the source comes through,
// the directory comes free, and the next build there is complete and right.
// The kills take turns between four windows, each measured on a build
// first: the whole build, where most of them fall while the assembler runs;
// its first moments, while it starts and writes the variants; from the low
// image to the removal of the work files, where it writes the module; and
// from there to its end, where it removes the work files and packs.
TEST(SharedDirectory, KilledBuildLeavesTheNextOneRight)
{
    const Built built = build_alone("monitor.a", example_text("monitor"));
    ASSERT_FALSE(built.module.empty());
    TempDir dir;
    TempDir logs;
    write_text(dir.path / "monitor.a", built.text);
    const fs::path module = dir.path / "monitor.dll";

    const Clock::time_point timed = Clock::now();
    const Child timed_build = start(dir.path, vorska_words("monitor.a"), logs.path, "timed");
    const Clock::duration to_variants = wait_for_file(dir.path / "2.a", timed_build, true);
    wait_for_file(dir.path / "1.bin", timed_build);
    const Clock::duration writing = wait_for_file(dir.path / "1.a", timed_build, true, false);
    const Clock::time_point removing = Clock::now();
    while (!has_ended(timed_build)) {
    }
    const Clock::duration ending = Clock::now() - removing;
    const Clock::duration whole = Clock::now() - timed;
    ASSERT_EQ(finish(timed_build), complete_build);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> anywhere(0, microseconds_of(whole));
    std::uniform_int_distribution<long> early(0, microseconds_of(to_variants) * 2);
    std::uniform_int_distribution<long> in_writing(0, microseconds_of(writing));
    std::uniform_int_distribution<long> in_ending(0, microseconds_of(ending));
    const int total = rounds("VORSKA_KILL_ROUNDS", kill_rounds);
    std::map<std::string, int> stages;
    int lost = 0;
    int wrong = 0;
    for (int round = 0; round < total; ++round) {
        fs::remove(module);
        const Child child = start(dir.path, vorska_words("monitor.a"), logs.path, "killed");
        switch (round % 4) {
            case 0:
                std::this_thread::sleep_for(std::chrono::microseconds(anywhere(random)));
                break;
            case 1:
                spin_for(early(random));
                break;
            case 2:
                wait_for_file(dir.path / "1.bin", child);
                spin_for(in_writing(random));
                break;
            default:
                wait_for_file(dir.path / "1.bin", child);
                wait_for_file(dir.path / "1.a", child, true, false);
                spin_for(in_ending(random));
                break;
        }
        ::kill(child.pid, SIGKILL);
        finish(child);
        ++stages[stage_of(dir.path, module, built.module)];
        EXPECT_TRUE(lock_comes_free(dir.path, std::chrono::seconds(10))) << "round " << round;
        const bool intact = read_text(dir.path / "monitor.a") == built.text;
        lost += intact ? 0 : 1;
        ASSERT_TRUE(intact) << "round " << round;

        const Child next = start(dir.path, vorska_words("monitor.a"), logs.path, "next");
        const int status = finish(next);
        const bool right = same_as_alone(built, status, module, next);
        wrong += right ? 0 : 1;
        EXPECT_TRUE(right) << "round " << round << ": status " << status;
        EXPECT_FALSE(has_work_files(dir.path)) << "round " << round;
    }
    std::string where;
    for (const auto& [stage, count] : stages) {
        where += (where.empty() ? "" : ", ") + stage + " " + std::to_string(count);
    }
    const int landed = total - stages["module complete"];
    figure("killed_builds", std::to_string(total) + " rounds, " + std::to_string(landed) +
                                " kills within the build, " + std::to_string(lost) +
                                " sources lost, " + std::to_string(wrong) + " wrong next builds");
    figure("killed_build_stages", where);
}

// The text of /proc/PID/stat, or "" when the process went meanwhile (a read
// through a stream would throw then).
std::string process_stat(const fs::path& path)
{
    char text[1024];
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return "";
    }
    const ssize_t got = ::read(descriptor, text, sizeof text - 1);
    ::close(descriptor);
    return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
}

// True when a process of the process group `group` is still alive (a
// zombie is not: it has closed its descriptors).
bool group_is_alive(pid_t group)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = process_stat(entry.path() / "stat");
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) {
            continue;
        }
        char state = 0;
        long parent = 0;
        long process_group = 0;
        if (std::sscanf(stat.c_str() + name_end + 1, " %c %ld %ld", &state, &parent,
                        &process_group) == 3 &&
            process_group == group && state != 'Z' && state != 'X') {
            return true;
        }
    }
    return false;
}

// A build killed alone while its assembler runs leaves that assembler run
// going, writing the work files.  The directory stays locked until it is
// over, and the next build, of another source, gets its own module.
TEST(SharedDirectory, KilledBuildKeepsTheDirectoryUntilItsAssemblerEnds)
{
    const Built monitor = build_alone("monitor.a", example_text("monitor"));
    const Built hello = build_alone("hello.a", example_text("hello"));
    ASSERT_FALSE(monitor.module.empty());
    ASSERT_FALSE(hello.module.empty());
    TempDir dir;
    TempDir logs;
    write_text(dir.path / "monitor.a", monitor.text);
    write_text(dir.path / "hello.a", hello.text);

    const Child timed = start(dir.path, vorska_words("monitor.a"), logs.path, "timed");
    const Clock::duration to_variants = wait_for_file(dir.path / "2.a", timed);
    const Clock::duration to_low_image = wait_for_file(dir.path / "1.bin", timed);
    ASSERT_EQ(finish(timed), complete_build);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> while_assembling(
        0,
        std::chrono::duration_cast<std::chrono::microseconds>(to_low_image - to_variants).count());

    const int total = rounds("VORSKA_KILL_ROUNDS", orphan_rounds);
    int freed_early = 0;
    int wrong = 0;
    for (int round = 0; round < total; ++round) {
        const Child child = start(dir.path, vorska_words("monitor.a"), logs.path, "killed");
        wait_for_file(dir.path / "2.a", child);
        std::this_thread::sleep_for(std::chrono::microseconds(while_assembling(random)));
        ::kill(child.pid, SIGKILL);
        finish(child);
        // No process of the killed run may be left once the directory is free.
        const bool early = directory_lock_is_free(dir.path) && group_is_alive(child.pid);
        freed_early += early ? 1 : 0;
        EXPECT_FALSE(early) << "round " << round << ": free while the assembler still runs";

        const Child next = start(dir.path, vorska_words("hello.a"), logs.path, "next");
        const int status = finish(next);
        const bool right = same_as_alone(hello, status, dir.path / "hello.dll", next);
        wrong += right ? 0 : 1;
        EXPECT_TRUE(right) << "round " << round << ": status " << status;
        EXPECT_TRUE(lock_comes_free(dir.path, std::chrono::seconds(10)));
        EXPECT_EQ(read_text(dir.path / "monitor.a"), monitor.text);
    }
    figure("killed_while_assembling", std::to_string(total) + " kills, " +
                                          std::to_string(freed_early) + " freed early, " +
                                          std::to_string(wrong) + " wrong next builds");
}

// Builds in different directories run side by side; in one directory they
// take turns.  Measured and reported, never asserted on.
TEST(SharedDirectory, BuildsInDifferentDirectoriesRunSideBySide)
{
    const Built built = build_alone("monitor.a", example_text("monitor"));
    ASSERT_FALSE(built.module.empty());
    TempDir logs;
    TempDir one;
    TempDir two;
    write_text(one.path / "monitor.a", built.text);
    write_text(two.path / "monitor.a", built.text);
    write_text(one.path / "copy.a", built.text);

    Clock::time_point at = Clock::now();
    ASSERT_EQ(finish(start(one.path, vorska_words("monitor.a"), logs.path, "one")), complete_build);
    const double alone = seconds_since(at);

    const auto together = [&](const fs::path& first, const fs::path& second,
                              const std::string& second_source) {
        std::vector<Child> children;
        Clock::time_point started;
        {
            Gate gate;
            children.push_back(start(first, vorska_words("monitor.a"), logs.path, "a", &gate));
            children.push_back(start(second, vorska_words(second_source), logs.path, "b", &gate));
            started = Clock::now();
        }
        EXPECT_EQ(finish(children[0]), complete_build);
        EXPECT_EQ(finish(children[1]), complete_build);
        return seconds_since(started);
    };
    const double apart = together(one.path, two.path, "monitor.a");
    EXPECT_EQ(read_file(one.path / "monitor.dll"), built.module);
    EXPECT_EQ(read_file(two.path / "monitor.dll"), built.module);
    const double shared = together(one.path, one.path, "copy.a");
    EXPECT_EQ(read_file(one.path / "monitor.dll"), built.module);
    EXPECT_EQ(read_file(one.path / "copy.dll"), built.module);

    figure("one_build_s", std::to_string(alone));
    figure("two_directories_s", std::to_string(apart));
    figure("one_directory_s", std::to_string(shared));
}

}  // namespace
}  // namespace vorska::testing
