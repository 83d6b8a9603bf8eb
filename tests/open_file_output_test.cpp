// vorska-examine's -o OUT where OUT is no ordinary output file: one of the
// caller's open files (a shell's redirection reached as /dev/stdout,
// /dev/fd/N or /proc/self/fd/N), which is written through where it points
// with what it held before and after intact; and the module file itself, by
// any name or link, which is refused and stays as it was.  The real binary,
// real files, pipes and a pseudo-terminal.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorska::testing {
namespace {

namespace fs = std::filesystem;

constexpr int examine_sound = 0;
constexpr int examine_damaged = 1;
constexpr const char* header_line = "HEADER\n";
constexpr const char* trailer_line = "TRAILER\n";

std::string examine_command()
{
    return shell_quote(examine_binary().string());
}

std::string as_text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A directory holding the module m.dll and the COM that vorska-examine
// writes of it to an ordinary file.
struct ModuleAndCom {
    ModuleAndCom()
    {
        write_file(dir.path / "m.dll", golden("three_addresses_packed.dll"));
        const CommandResult made =
            run_in(dir.path, examine_command() + " --com -o expected.com m.dll");
        EXPECT_EQ(made.status, examine_sound);
        com = as_text(read_file(dir.path / "expected.com"));
        EXPECT_FALSE(com.empty());
        fs::remove(dir.path / "expected.com");
    }
    TempDir dir;
    std::string com;
};

// ---- Outputs that are the caller's open files ----------------------------

struct OpenFileForm {
    const char* name;
    const char* output;  // the -o operand
    const char* held;    // how the command's descriptor is made of standard output
};

const OpenFileForm open_file_forms[] = {
    {"dev_stdout", "/dev/stdout", ""},
    {"dev_fd_1", "/dev/fd/1", ""},
    {"dev_fd_3", "/dev/fd/3", "3>&1"},
    {"proc_self_fd_3", "/proc/self/fd/3", "3>&1"},
};

enum class Holder { appended_file, truncated_file, pipe, terminal };

struct OpenFileCase {
    OpenFileForm form;
    Holder holder;
};

std::string holder_name(Holder holder)
{
    switch (holder) {
        case Holder::appended_file:
            return "appended_file";
        case Holder::truncated_file:
            return "truncated_file";
        case Holder::pipe:
            return "pipe";
        case Holder::terminal:
            return "terminal";
    }
    return "";
}

void PrintTo(const OpenFileCase& c, std::ostream* out)
{
    *out << c.form.name << "_" << holder_name(c.holder);
}

std::vector<OpenFileCase> open_file_cases()
{
    std::vector<OpenFileCase> cases;
    for (const OpenFileForm& form : open_file_forms) {
        for (const Holder holder :
             {Holder::appended_file, Holder::truncated_file, Holder::pipe, Holder::terminal}) {
            cases.push_back({form, holder});
        }
    }
    return cases;
}

// The shell line that writes the header line, the COM of m.dll through
// `form` and the trailer line to its standard output, and ends with the
// status of vorska-examine.
std::string header_com_trailer(const OpenFileForm& form)
{
    return std::string("{ printf '") + header_line + "'; " + examine_command() + " --com -o " +
           form.output + " m.dll " + form.held + "; status=$?; printf '" + trailer_line +
           "'; exit $status; }";
}

// Runs `line` in `dir` with its standard output and standard error on a
// fresh pseudo-terminal in raw mode; what came through it, with the
// status in `status`.  Empty with `ok` false when no terminal can be had.
std::string run_on_terminal(const fs::path& dir, const std::string& line, int& status, bool& ok)
{
    ok = false;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        return "";
    }
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    termios raw{};
    if (slave < 0 || ::tcgetattr(slave, &raw) != 0) {
        ::close(master);
        return "";
    }
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    const std::string command = "cd " + shell_quote(dir.string()) + " && " + line;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        ::close(slave);
        ::close(master);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(slave);
    std::string got;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;  // EIO: the last writer has closed the terminal
        }
    }
    ::close(master);
    int wait_status = 0;
    ok = pid > 0 && ::waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status);
    status = ok ? WEXITSTATUS(wait_status) : -1;
    return got;
}

class OpenFileOutput : public ::testing::TestWithParam<OpenFileCase> {};

// The COM lands between the header and the trailer, and what the file
// held before stays: no new file takes the place of the caller's.
TEST_P(OpenFileOutput, IsWrittenWhereTheDescriptorPoints)
{
    const OpenFileCase& c = GetParam();
    const ModuleAndCom module;
    const fs::path log = module.dir.path / "build.log";
    const std::string earlier = "line 1\nline 2\n";
    const std::string line = header_com_trailer(c.form);
    std::string expected = std::string(header_line) + module.com + trailer_line;
    int status = -1;
    std::string got;
    switch (c.holder) {
        case Holder::appended_file:
            write_text(log, earlier);
            status = run_in(module.dir.path, line + " >>build.log 2>&1").status;
            got = read_text(log);
            expected = earlier + expected;
            break;
        case Holder::truncated_file:
            write_text(log, earlier);
            status = run_in(module.dir.path, line + " >build.log 2>&1").status;
            got = read_text(log);
            break;
        case Holder::pipe: {
            const CommandResult result = run_in(module.dir.path, line + " 2>&1 | cat");
            status = result.status;  // cat's; examine's is checked through the bytes
            got = result.output;
            break;
        }
        case Holder::terminal: {
            bool ok = false;
            got = run_on_terminal(module.dir.path, line, status, ok);
            if (!ok) {
                GTEST_SKIP() << "no pseudo-terminal can be had here";
            }
            break;
        }
    }
    EXPECT_EQ(status, examine_sound);
    EXPECT_EQ(got, expected);
    const std::vector<std::string> left =
        c.holder == Holder::appended_file || c.holder == Holder::truncated_file
            ? std::vector<std::string>{"build.log", "m.dll"}
            : std::vector<std::string>{"m.dll"};
    EXPECT_EQ(file_names(module.dir.path), left);
}

INSTANTIATE_TEST_SUITE_P(Forms, OpenFileOutput, ::testing::ValuesIn(open_file_cases()),
                         [](const auto& param_info) {
                             return std::string(param_info.param.form.name) + "_" +
                                    holder_name(param_info.param.holder);
                         });

// A descriptor open only for reading is no place to write: the file it
// reads is replaced as any output file is, and the reader keeps the old one.
TEST(OpenFileOutput, AFileOpenOnlyForReadingIsReplaced)
{
    const ModuleAndCom module;
    write_text(module.dir.path / "out.com", "old");
    const CommandResult result =
        run_in(module.dir.path, examine_command() + " --com -o out.com m.dll <out.com");
    EXPECT_EQ(result.status, examine_sound);
    EXPECT_EQ(read_text(module.dir.path / "out.com"), module.com);
}

// ---- An output that is the module itself ---------------------------------

struct SameFileCase {
    const char* name;
    const char* form;    // the option that writes
    const char* output;  // how the module is named as the output
    const char* redirection = "";
};

const SameFileCase same_file_cases[] = {
    {"com_same_name", "--com", "m.dll"},
    {"com_other_path", "--com", "./sub/../m.dll"},
    {"com_hard_link", "--com", "hard.dll"},
    {"com_symbolic_link", "--com", "soft.dll"},
    {"com_stdout_onto_it", "--com", "/dev/stdout", ">>m.dll"},
    {"prl_same_name", "--prl", "m.dll"},
    {"prl_hard_link", "--prl", "hard.dll"},
    {"rsx_same_name", "--rsx=VRSX", "m.dll"},
    {"rsx_symbolic_link", "--rsx=VRSX", "soft.dll"},
    {"relocate_same_name", "--relocate=3", "m.dll"},
    {"relocate_hard_link", "--relocate=3", "hard.dll"},
};

void PrintTo(const SameFileCase& c, std::ostream* out)
{
    *out << c.name;
}

class OutputIsTheModule : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(OutputIsTheModule, IsRefusedAndTheModuleStays)
{
    const SameFileCase& c = GetParam();
    TempDir dir;
    const Bytes module = golden("three_addresses_packed.dll");
    write_file(dir.path / "m.dll", module);
    fs::create_directory(dir.path / "sub");
    fs::create_hard_link(dir.path / "m.dll", dir.path / "hard.dll");
    fs::create_symlink("m.dll", dir.path / "soft.dll");
    const CommandResult result = run_in(dir.path, examine_command() + " " + c.form + " -o " +
                                                      c.output + " m.dll 2>&1 " + c.redirection);
    EXPECT_EQ(result.status, examine_damaged) << result.output;
    EXPECT_EQ(result.output, std::string("vorska-examine: ") + c.output +
                                 ": is the module file itself; give another output, so that "
                                 "the module stays\n");
    EXPECT_EQ(read_file(dir.path / "m.dll"), module);
    const std::vector<std::string> left = {"hard.dll", "m.dll", "soft.dll", "sub"};
    EXPECT_EQ(file_names(dir.path), left);
}

INSTANTIATE_TEST_SUITE_P(Forms, OutputIsTheModule, ::testing::ValuesIn(same_file_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The unpacked module is still the module: unpacking in place is allowed.
TEST(OutputIsTheModule, UnpackingInPlaceKeepsTheModule)
{
    TempDir dir;
    write_file(dir.path / "m.dll", golden("three_addresses_packed.dll"));
    const CommandResult result = run_in(dir.path, examine_command() + " -u -o m.dll m.dll 2>&1");
    EXPECT_EQ(result.status, examine_sound) << result.output;
    EXPECT_EQ(read_file(dir.path / "m.dll"), golden("three_addresses.dll"));
}

}  // namespace
}  // namespace vorska::testing
