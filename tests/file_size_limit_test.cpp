// The commands under a file size limit (ulimit -f) with SIGXFSZ at its
// default action, as a shell leaves it: a write past the limit must fail
// like a write to a full disk, never end the command by the signal.  Each
// command ends with its failure status and its message, leaves no file of
// its own beside the user's (the module's new file, the check's copy of the
// source and its variants) and keeps an earlier output as it was.  The real
// binaries and the real zmac front end.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorska::testing {
namespace {

namespace fs = std::filesystem;

constexpr int failed_build = 0;
constexpr int check_not_run = 2;
constexpr int examine_failed = 1;

// A source of `comment_lines` lines of comment around a program of three
// lines: its variants are longer than it by one CR a line.
std::string commented_source(int comment_lines)
{
    std::string text = "\tORG\t#8000\nstart:\tld\thl,start\n";
    for (int i = 0; i < comment_lines; ++i) {
        text += "; comment line " + std::to_string(i) + " of a long source\n";
    }
    return text + "\tret\n";
}

// A program whose images (7 884 bytes) fit under 8 KiB and whose module
// (8 928 bytes) does not.
const std::string large_module_source =
    "\tORG\t#8000\nstart:\tld\thl,last\n\tds\t7880\nlast:\tdw\tlast\n";

const std::string long_source = commented_source(400);

struct LimitCase {
    const char* name;
    const char* program;  // vorska, vorska-check or vorska-examine
    std::vector<std::string> arguments;
    std::string source;             // written as prog.a when not empty
    long limit;                     // RLIMIT_FSIZE in bytes; negative: the source's length less it
    int status;                     // the command's failure status
    std::string message;            // a line its standard error holds, or ""
    const char* kept;               // an earlier output that must stay as it was, or ""
    std::vector<std::string> left;  // what the directory holds afterwards
};

const std::vector<std::string> build_work = {"1.a", "1.bin", "1.lst", "2.a", "2.bin", "2.lst"};

std::vector<std::string> with(std::vector<std::string> names, std::vector<std::string> more)
{
    names.insert(names.end(), more.begin(), more.end());
    std::sort(names.begin(), names.end());
    return names;
}

const LimitCase limit_cases[] = {
    // The module's new file is cut; the work files stay for a look, as after
    // any failed build.
    {"build_module",
     "vorska",
     {"prog.a"},
     large_module_source,
     8192,
     failed_build,
     "vorska: prog.dll: cannot write: File too large",
     "prog.dll",
     with(build_work, {"prog.a", "prog.dll"})},
    // 1.a is cut (the variants are longer than the source by their CRs).
    {"build_variants",
     "vorska",
     {"prog.a"},
     long_source,
     0,
     failed_build,
     "vorska: 1.a and 2.a: cannot write the work files: File too large",
     "prog.dll",
     {"1.a", "2.a", "prog.a", "prog.dll"}},
    // The check's private copy of the source is cut.
    {"check_source_copy",
     "vorska-check",
     {"-j", "4", "prog.a"},
     long_source,
     -1,
     check_not_run,
     ".src: File too large",
     "",
     {"prog.a"}},
    // Its copy fits; the build variants it writes first do not.
    {"check_variants",
     "vorska-check",
     {"-j", "4", "prog.a"},
     long_source,
     0,
     check_not_run,
     "vorska-check: cannot write 1.a and 2.a: File too large",
     "",
     {"prog.a"}},
    // The COM of the monitor (9 237 bytes of module) against 1 KiB.
    {"examine_output",
     "vorska-examine",
     {"--com", "-o", "out.com", "monitor.dll"},
     "",
     1024,
     examine_failed,
     "vorska-examine: out.com: cannot write: File too large",
     "out.com",
     {"monitor.dll", "out.com"}},
};

void PrintTo(const LimitCase& c, std::ostream* out)
{
    *out << c.name;
}

fs::path binary_of(const std::string& program)
{
    return program == "vorska"         ? vorska_binary()
           : program == "vorska-check" ? check_binary()
                                       : examine_binary();
}

struct LimitedRun {
    bool exited = false;  // false: ended by a signal (SIGXFSZ, say)
    int status = -1;
    int signal = 0;
};

// Runs `program` `arguments` in `dir` with tools_dir() first on PATH, its
// output and messages in dir/../out and dir/../err, under RLIMIT_FSIZE
// `limit` with SIGXFSZ at its default action.
LimitedRun run_limited(const fs::path& dir, const std::string& program,
                       const std::vector<std::string>& arguments, rlim_t limit)
{
    testing::ChildStart start;
    start.words = {binary_of(program).string()};
    start.words.insert(start.words.end(), arguments.begin(), arguments.end());
    start.dir = dir;
    start.path = tools_dir().string() + ":" + std::getenv("PATH");
    start.output_file = dir.parent_path() / "out";
    start.errors_file = dir.parent_path() / "err";
    start.file_size_limit = limit;
    start.signal_defaults = true;  // SIGXFSZ at its default action
    const pid_t pid = testing::start_child(start);
    LimitedRun run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        run.exited = WIFEXITED(status);
        run.status = run.exited ? WEXITSTATUS(status) : -1;
        run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return run;
}

class FileSizeSignal : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FileSizeSignal, AWritePastTheLimitFailsLikeAFullDisk)
{
    const LimitCase& c = GetParam();
    TempDir top;
    const fs::path dir = top.path / "work";
    fs::create_directory(dir);
    if (!c.source.empty()) {
        write_text(dir / "prog.a", c.source);
    } else {
        const fs::path monitor = source_dir() / "examples" / "monitor" / "monitor.a";
        fs::copy_file(monitor, dir / "monitor.a");
        ASSERT_EQ(run_in(dir, shell_quote(vorska_binary().string()) + " monitor.a >/dev/null",
                         tools_dir().string())
                      .status,
                  1);
        fs::remove(dir / "monitor.a");
    }
    const std::string earlier = "an earlier output\n";
    if (*c.kept != '\0') {
        write_text(dir / c.kept, earlier);
    }
    const long limit = c.limit > 0 ? c.limit : static_cast<long>(c.source.size()) + c.limit;
    const LimitedRun run = run_limited(dir, c.program, c.arguments, static_cast<rlim_t>(limit));
    const std::string messages = read_text(top.path / "err");
    ASSERT_TRUE(run.exited) << c.program << " ended by signal " << run.signal << "; " << messages;
    EXPECT_EQ(run.status, c.status) << messages;
    if (!c.message.empty()) {
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    }
    EXPECT_EQ(read_text(top.path / "out").find("Ok!"), std::string::npos);
    if (*c.kept != '\0') {
        EXPECT_EQ(read_text(dir / c.kept), earlier);
    }
    if (!c.source.empty()) {
        EXPECT_EQ(read_text(dir / "prog.a"), c.source);
    }
    EXPECT_EQ(file_names(dir), c.left) << messages;
}

INSTANTIATE_TEST_SUITE_P(Commands, FileSizeSignal, ::testing::ValuesIn(limit_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vorska::testing
