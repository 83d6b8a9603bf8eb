// Faults and hostile input, end to end: the real vorska binary and the real
// assembler in real temporary directories.  Every case checks that a failure
// is never reported as success (status 0, no "\nOk!\n\n") and that the
// user's source comes through unchanged.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "driver/common/work_directory.h"
#include "source/origin_variants.h"
#include "test_support.h"
#include "user_contract.h"

namespace vorska::testing {
namespace {

namespace fs = std::filesystem;

struct ChildRun {
    int status = -1;            // exit status, or -1 when the child didn't exit
    std::string output;         // its standard output
    long peak_resident_kb = 0;  // with measure_memory: the largest resident size
};

struct ChildSetup {
    fs::path dir;                           // current directory of the child
    std::vector<std::string> arguments;     // after the program name
    std::string path_prefix;                // put first on PATH when not empty
    std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE, with SIGXFSZ ignored
    bool measure_memory = false;            // run it under /usr/bin/time
    bool unprivileged = false;              // run it as testing::unprivileged_user()
};

constexpr const char* time_command = "/usr/bin/time";

// Runs vorska as a direct child, without a shell in between, so that the
// resource limit is its own and its assembler's.  The resident size is taken
// by GNU time, whose own child vorska is: a child forked from the test
// process would inherit the test's peak at its first exec.
ChildRun run_vorska_child(const ChildSetup& setup)
{
    ChildRun run;
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        return run;
    }
    const TempDir measure_dir;
    const std::string peak_file = (measure_dir.path / "peak").string();
    const std::string binary =
        (setup.unprivileged ? testing::reachable_by_unprivileged(vorska_binary()) : vorska_binary())
            .string();
    std::vector<std::string> words = {binary};
    if (setup.measure_memory) {
        words = {time_command, "-f", "%M", "-o", peak_file, binary};
    }
    words.insert(words.end(), setup.arguments.begin(), setup.arguments.end());
    std::string path = setup.unprivileged && !setup.path_prefix.empty()
                           ? testing::reachable_by_unprivileged(setup.path_prefix).string()
                           : setup.path_prefix;
    if (const char* inherited = std::getenv("PATH")) {
        path += (path.empty() ? "" : ":") + std::string(inherited);
    }
    testing::ChildStart start;
    start.words = std::move(words);
    start.dir = setup.dir;
    start.path = path;
    start.output = pipe_ends[1];
    start.user = setup.unprivileged ? testing::unprivileged_user() : testing::Unprivileged{};
    start.file_size_limit = setup.file_size_limit ? *setup.file_size_limit : 0;
    start.closed = {pipe_ends[0]};
    const pid_t pid = testing::start_child(start);
    ::close(pipe_ends[1]);
    if (pid < 0) {
        ::close(pipe_ends[0]);
        return run;
    }
    std::array<char, 4096> buffer{};
    ssize_t got = 0;
    while ((got = ::read(pipe_ends[0], buffer.data(), buffer.size())) > 0 ||
           (got < 0 && errno == EINTR)) {
        if (got > 0) {
            run.output.append(buffer.data(), static_cast<std::size_t>(got));
        }
    }
    ::close(pipe_ends[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    if (setup.measure_memory) {
        run.peak_resident_kb = std::atol(read_text(peak_file).c_str());
    }
    return run;
}

std::string tools_path()
{
    return tools_dir().string();
}

// A small program that assembles with the real assembler: `body` follows
// its ORG line.
std::string program(std::string_view body)
{
    return "\tORG\t#8000\n" + std::string(body);
}

// Checks the outcome every failed build shares.
void expect_failed_build(const ChildRun& run)
{
    EXPECT_EQ(run.status, failed_build) << run.output;
    EXPECT_FALSE(contains(run.output, ok_text)) << run.output;
}

// --- write errors at every stage ------------------------------------------

// What the module file holds after a failed write.
enum class ModuleAfter {
    earlier,   // the module an earlier build left, byte for byte
    unpacked,  // the complete unpacked module of this build
};

struct WriteFault {
    const char* name;
    std::string source;        // written as prog.a
    rlim_t file_size_limit;    // bytes any one file may reach
    const char* last_message;  // the last progress text printed, or ""
    bool assembler_runs;       // "ZMAC finish" is printed
    ModuleAfter module_after;
};

// 1.a: a source of 8 KiB against a 4 KiB limit.  The module: an image of
// 8192 bytes (module 9216) against 9000.  The packed module: 2048 pairs
// "1, 0" pack to more bytes than the 4608 of the unpacked module.
const WriteFault write_faults[] = {
    {"low_variant", program("\tnop\n" + std::string(8192, ';') + "\n"), 4096, "", false,
     ModuleAfter::earlier},
    {"module_file", program("\tREPT 8192\n\tdb 1\n\tENDM\n"), 9000, "Size of file is 9216 bytes\n",
     true, ModuleAfter::earlier},
    {"packed_module", program("\tREPT 2048\n\tdb 1,0\n\tENDM\n"), 5000,
     "Size of file is 4608 bytes\n", true, ModuleAfter::unpacked},
};

void PrintTo(const WriteFault& fault, std::ostream* out)
{
    *out << fault.name;
}

// A module an earlier build left in `dir` under `module_name` (a golden
// module file), so that a failed build can be seen to leave it whole.
Bytes earlier_module(const fs::path& dir, const std::string& module_name)
{
    const Bytes module = golden("nine_code_bytes_packed.dll");
    EXPECT_FALSE(module.empty());
    write_file(dir / module_name, module);
    return module;
}

// The names in `dir` that start with `module_name` and are not it: files a
// writer left beside the module.
std::vector<std::string> left_beside(const fs::path& dir, const std::string& module_name)
{
    std::vector<std::string> names;
    for (const std::string& name : file_names(dir)) {
        if (name != module_name && name.rfind(module_name, 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

class WriteFaultTest : public ::testing::TestWithParam<WriteFault> {};

TEST_P(WriteFaultTest, FailsWithoutOkAndKeepsTheSource)
{
    const WriteFault& fault = GetParam();
    TempDir dir;
    write_text(dir.path / "prog.a", fault.source);
    const Bytes earlier = earlier_module(dir.path, "prog.dll");
    const ChildRun run =
        run_vorska_child({dir.path, {"prog.a"}, tools_path(), fault.file_size_limit});
    expect_failed_build(run);
    EXPECT_EQ(contains(run.output, assembler_done_text), fault.assembler_runs) << run.output;
    const std::string expected_end = fault.last_message;
    if (!expected_end.empty()) {
        ASSERT_GE(run.output.size(), expected_end.size());
        EXPECT_EQ(run.output.substr(run.output.size() - expected_end.size()), expected_end)
            << "nothing is printed after the failed write: " << run.output;
    }
    EXPECT_FALSE(contains(run.output, "Compressed size")) << run.output;
    EXPECT_EQ(read_text(dir.path / "prog.a"), fault.source);

    // The module is whole: the earlier one, or the unpacked one of this build
    // when only the packing failed, as a build with "0" writes it.
    Bytes expected_module = earlier;
    if (fault.module_after == ModuleAfter::unpacked) {
        TempDir unpacked;
        write_text(unpacked.path / "prog.a", fault.source);
        ASSERT_EQ(run_vorska_child({unpacked.path, {"prog.a", "0"}, tools_path(), {}}).status,
                  complete_build);
        expected_module = read_file(unpacked.path / "prog.dll");
    }
    EXPECT_EQ(read_file(dir.path / "prog.dll"), expected_module);
    EXPECT_EQ(left_beside(dir.path, "prog.dll"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(FileSizeLimit, WriteFaultTest, ::testing::ValuesIn(write_faults),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The limit catches the module and the packed module only because the same
// sources build when nothing limits them.
TEST(WriteFaultTest, SameSourcesBuildWithoutTheLimit)
{
    for (const WriteFault& fault : write_faults) {
        TempDir dir;
        write_text(dir.path / "prog.a", fault.source);
        const ChildRun run = run_vorska_child({dir.path, {"prog.a"}, tools_path(), {}});
        EXPECT_EQ(run.status, complete_build) << fault.name << ": " << run.output;
    }
}

// A module that is a link to /dev/full can't be written: the build fails,
// with or without packing, for a source in the current directory or below
// it, and the link stays a link.
TEST(WriteFault, ModuleOnAFullDevice)
{
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full on this system";
    }
    for (const std::string& source : {std::string("hello.a"), std::string("sub/hello.a")}) {
        for (const bool pack : {true, false}) {
            TempDir dir;
            const fs::path module = dir.path / fs::path(source).replace_extension(".dll");
            fs::create_directories(module.parent_path());
            write_text(dir.path / source, example_text("hello"));
            fs::create_symlink("/dev/full", module);
            std::vector<std::string> arguments = {source};
            if (!pack) {
                arguments.push_back("0");
            }
            const ChildRun run = run_vorska_child({dir.path, arguments, tools_path(), {}});
            expect_failed_build(run);
            EXPECT_TRUE(fs::is_symlink(module)) << source;
            EXPECT_EQ(fs::read_symlink(module), "/dev/full") << source;
            EXPECT_EQ(left_beside(module.parent_path(), module.filename().string()),
                      std::vector<std::string>{})
                << source;
        }
    }
}

// 2.a is written right after 1.a with the same length, so a size limit can't
// fail it alone: here it is a link to /dev/full, which refuses every write.
TEST(WriteFault, HighVariantOnAFullDevice)
{
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full on this system";
    }
    TempDir dir;
    const std::string source = example_text("hello");
    write_text(dir.path / "hello.a", source);
    fs::create_symlink("/dev/full", dir.path / "2.a");
    const ChildRun run = run_vorska_child({dir.path, {"hello.a"}, tools_path(), {}});
    expect_failed_build(run);
    EXPECT_EQ(run.output, "") << "the assembler must not run on a variant that wasn't written";
    EXPECT_EQ(read_text(dir.path / "hello.a"), source);
    EXPECT_FALSE(fs::exists(dir.path / "hello.dll"));
}

// --- files and directories that can't be used ------------------------------

TEST(DirectoryFault, CurrentDirectoryNotWritableByPermission)
{
    TempDir source_dir_holder;
    TempDir dir;
    const std::string source = example_text("hello");
    write_text(source_dir_holder.path / "hello.a", source);
    testing::hand_to_unprivileged(source_dir_holder.path);
    testing::hand_to_unprivileged(dir.path);
    fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
    const ChildRun run = run_vorska_child(
        {dir.path, {(source_dir_holder.path / "hello.a").string()}, tools_path(), {}, false, true});
    fs::permissions(dir.path, fs::perms::owner_all);
    expect_failed_build(run);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(fs::is_empty(dir.path));
    EXPECT_EQ(read_text(source_dir_holder.path / "hello.a"), source);
}

// /proc refuses new files to every user, root included.
TEST(DirectoryFault, CurrentDirectoryOnAReadOnlyFileSystem)
{
    if (!fs::is_directory("/proc/self")) {
        GTEST_SKIP() << "no /proc on this system";
    }
    TempDir dir;
    const std::string source = example_text("hello");
    write_text(dir.path / "hello.a", source);
    const ChildRun run =
        run_vorska_child({"/proc", {(dir.path / "hello.a").string()}, tools_path(), {}});
    expect_failed_build(run);
    EXPECT_EQ(run.output, "");
    EXPECT_FALSE(fs::exists("/proc/1.a"));
    EXPECT_EQ(read_text(dir.path / "hello.a"), source);
}

// The module file goes next to the source; a stand-in assembler removes the
// source's directory after the variants are written, so the module's
// directory is gone when it is created.
TEST(DirectoryFault, ModuleDirectoryMissing)
{
    TempDir dir;
    fs::create_directory(dir.path / "src");
    write_text(dir.path / "src" / "hello.a", example_text("hello"));
    write_script(
        dir.path, "zmac",
        "rm -rf \"$PWD/src\"\nexec " + shell_quote((tools_dir() / "zmac").string()) + " \"$@\"\n");
    const ChildRun run = run_vorska_child({dir.path, {"src/hello.a"}, dir.path.string(), {}});
    expect_failed_build(run);
    EXPECT_TRUE(contains(run.output, assembler_done_text)) << run.output;
    EXPECT_FALSE(contains(run.output, "Size of code")) << run.output;
    EXPECT_FALSE(fs::exists(dir.path / "src"));
    EXPECT_TRUE(fs::exists(dir.path / "1.bin")) << "work files stay after a failed build";
}

struct UnreadableSource {
    const char* name;
    bool unprivileged;  // run as an unprivileged user: root reads any file
    // Makes `dir`/hello.a unreadable, or gives another source path that is.
    std::function<std::string(const fs::path& dir)> prepare;
};

const UnreadableSource unreadable_sources[] = {
    {"no_read_permission", true,
     [](const fs::path& dir) {
         write_text(dir / "hello.a", example_text("hello"));
         fs::permissions(dir / "hello.a", fs::perms::none);
         return std::string("hello.a");
     }},
    {"a_directory", false,
     [](const fs::path& dir) {
         fs::create_directory(dir / "hello.a");
         return std::string("hello.a");
     }},
    // Opens, but its first read fails (nothing is mapped at address 0).
    {"read_error", false, [](const fs::path&) { return std::string("/proc/self/mem"); }},
};

void PrintTo(const UnreadableSource& fault, std::ostream* out)
{
    *out << fault.name;
}

class UnreadableSourceTest : public ::testing::TestWithParam<UnreadableSource> {};

TEST_P(UnreadableSourceTest, FailsBeforeTheAssembler)
{
    const UnreadableSource& source = GetParam();
    TempDir dir;
    const std::string path = source.prepare(dir.path);
    if (source.unprivileged) {
        testing::hand_to_unprivileged(dir.path);
    }
    const ChildRun run =
        run_vorska_child({dir.path, {path}, tools_path(), {}, false, source.unprivileged});
    std::error_code ignored;
    fs::permissions(dir.path / "hello.a", fs::perms::owner_all, fs::perm_options::add, ignored);
    expect_failed_build(run);
    EXPECT_EQ(run.output, "") << "the assembler must not run";
    EXPECT_FALSE(fs::exists(dir.path / "1.bin"));
}

INSTANTIATE_TEST_SUITE_P(Sources, UnreadableSourceTest, ::testing::ValuesIn(unreadable_sources),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A stand-in assembler that runs the real one and then spoils an image.
struct SpoiledImage {
    const char* name;
    bool unprivileged;    // run as an unprivileged user: root reads any file
    const char* variant;  // the spoil follows the assembly of this variant
    const char* spoil;    // shell commands run after the real assembler
    bool sizes_printed;   // the image opens and has a length
};

const SpoiledImage spoiled_images[] = {
    {"no_read_permission", true, "1.a", "chmod 000 1.bin", false},
    // A directory opens for reading, and on ext4 its end lies at 2^63 - 1.
    {"a_directory", false, "1.a", "rm -f 1.bin && mkdir 1.bin", false},
    // Its reads fail: an error, not a high image that ends early.
    {"high_image_a_directory", false, "2.a", "rm -f 2.bin && mkdir 2.bin", true},
};

void PrintTo(const SpoiledImage& fault, std::ostream* out)
{
    *out << fault.name;
}

class SpoiledImageTest : public ::testing::TestWithParam<SpoiledImage> {};

TEST_P(SpoiledImageTest, ImagePresentButUnreadable)
{
    const SpoiledImage& image = GetParam();
    TempDir dir;
    const std::string source = example_text("hello");
    write_text(dir.path / "hello.a", source);
    const Bytes earlier = earlier_module(dir.path, "hello.dll");
    write_script(dir.path, "zmac",
                 shell_quote((tools_dir() / "zmac").string()) + " \"$@\"\n[ \"$1\" = " +
                     image.variant + " ] && { " + image.spoil + "; }\nexit 0\n");
    if (image.unprivileged) {
        testing::hand_to_unprivileged(dir.path);
    }
    const ChildRun run =
        run_vorska_child({dir.path, {"hello.a"}, dir.path.string(), {}, false, image.unprivileged});
    std::error_code ignored;
    fs::permissions(dir.path / "1.bin", fs::perms::owner_all, fs::perm_options::add, ignored);
    expect_failed_build(run);
    EXPECT_TRUE(contains(run.output, assembler_done_text)) << run.output;
    EXPECT_EQ(contains(run.output, "Size of code"), image.sizes_printed) << run.output;
    EXPECT_EQ(read_text(dir.path / "hello.a"), source);
    EXPECT_TRUE(fs::exists(dir.path / "1.a")) << "work files stay after a failed build";
    EXPECT_EQ(read_file(dir.path / "hello.dll"), earlier) << "the earlier module stays whole";
    EXPECT_EQ(left_beside(dir.path, "hello.dll"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Images, SpoiledImageTest, ::testing::ValuesIn(spoiled_images),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- sources that would be overwritten -------------------------------------
// ./2.bin, an absolute path, a link to a work file and the module itself are
// in the build's end-to-end tests; these are the spellings they leave out.

struct OtherSpelling {
    const char* name;
    const char* target;  // the work file or module the source really is
    // The argument naming `target` in `dir` by another spelling.
    std::function<std::string(const fs::path& dir)> spell;
};

const OtherSpelling other_spellings[] = {
    {"via_subdirectory", "1.a", [](const fs::path&) { return std::string("sub/../1.a"); }},
    {"hard_link_to_image", "1.bin",
     [](const fs::path& dir) {
         fs::create_hard_link(dir / "1.bin", dir / "image.a");
         return std::string("image.a");
     }},
    {"symbolic_link_to_own_module", "prog.dll",
     [](const fs::path& dir) {
         fs::create_symlink("prog.dll", dir / "prog.a");
         return std::string("prog.a");
     }},
};

void PrintTo(const OtherSpelling& fault, std::ostream* out)
{
    *out << fault.name;
}

class OtherSpellingTest : public ::testing::TestWithParam<OtherSpelling> {};

TEST_P(OtherSpellingTest, RefusedAndIntact)
{
    const OtherSpelling& spelling = GetParam();
    TempDir dir;
    fs::create_directory(dir.path / "sub");
    const std::string source = example_text("hello");
    write_text(dir.path / spelling.target, source);
    const std::string argument = spelling.spell(dir.path);
    const ChildRun run = run_vorska_child({dir.path, {argument}, tools_path(), {}});
    expect_failed_build(run);
    EXPECT_EQ(run.output, "") << "refused before the assembler runs";
    EXPECT_EQ(read_text(dir.path / spelling.target), source);
    for (const char* work_file : build_work_files) {
        if (spelling.target != std::string_view(work_file)) {
            EXPECT_FALSE(fs::exists(dir.path / work_file)) << work_file;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Spellings, OtherSpellingTest, ::testing::ValuesIn(other_spellings),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- large and odd sources --------------------------------------------------

// A source made of a head and `repeats` copies of a block, with the variants
// it must give; written and compared a block at a time.
struct LargeSource {
    std::string head;
    std::string block;
    std::size_t repeats;
    std::string tail;
    std::string low_head;  // the low variant of the head; the high one has #0100
    std::string block_out;
    std::string tail_out;
};

std::string high_of(std::string low)
{
    const std::size_t at = low.find("#0000");
    if (at != std::string::npos) {
        low.replace(at, 5, "#0100");
    }
    return low;
}

constexpr std::size_t mebibyte = 1024 * 1024;

std::string garbage(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245U + 12345U;
        c = static_cast<char>(state >> 24);
        if (c == '\x1A') {
            c = '\x1B';  // the source's end comes at the tail
        }
    }
    return bytes;
}

// The large sources by name, each made only by the test that runs it: a
// test process that runs none makes none of their mebibytes.
struct LargeSourceCase {
    const char* name;
    LargeSource (*make)();
};

const LargeSourceCase large_sources[] = {
    {"source_of_100_MiB",
     [] {
         const std::string data_lines = "\tdb\t1,2,3\t; data\n  nop ; LF and CR LF ends\r\n";
         const std::string data_lines_out = "\tdb\t1,2,3\t; data\r\n  nop ; LF and CR LF ends\r\n";
         return LargeSource{
             "\tORG\t#8000 ; start\n", data_lines,         100 * mebibyte / data_lines.size(),
             "\tORG\t#9000\n",         "\tORG\t#0000\r\n", data_lines_out,
             "\tORG\t#9000\r\n"};
     }},
    {"line_of_10_MiB",
     [] {
         const std::string x_run(mebibyte, 'x');
         return LargeSource{"\tORG\t#8000\n;",   x_run, 10,    "\r\n",
                            "\tORG\t#0000\r\n;", x_run, "\r\n"};
     }},
    // Blanks and tabs before the first word of the ORG line are its kept
    // prefix, written whole in front of the operand.
    {"blanks_before_org_32_MiB",
     [] {
         const std::string lead(mebibyte, ' ');
         return LargeSource{"\t", lead, 32, "ORG\t#8000 ; start\n", "\t", lead, "ORG\t#0000\r\n"};
     }},
    // Garbage: its first line is whatever the bytes are; the copy ends at
    // the Ctrl-Z of the tail.
    {"binary_garbage",
     [] {
         const std::string noise = garbage(mebibyte);
         const std::vector<std::string> noise_out =
             make_origin_variants("ORG 1\n" + noise, std::vector<std::string_view>{"#0000"});
         return LargeSource{"ORG 1\n",
                            noise,
                            1,
                            "\x1Aignored\n",
                            "ORG #0000\r\n",
                            noise_out[0].substr(std::string_view("ORG #0000\r\n").size()),
                            ""};
     }},
    {"no_line_end",
     [] {
         const std::string no_end = "\tdb 1\r\tdb 2\t";
         const std::string no_end_out = "\tdb 1 \tdb 2\t";  // the first lone CR becomes a blank
         return LargeSource{"",
                            no_end,
                            1,
                            std::string(mebibyte, 'y'),
                            "",
                            no_end_out,
                            std::string(mebibyte, 'y') + "\r\n"};
     }},
};

void write_large_source(const fs::path& path, const LargeSource& source)
{
    std::ofstream out(path, std::ios::binary);
    out << source.head;
    for (std::size_t i = 0; i < source.repeats; ++i) {
        out << source.block;
    }
    out << source.tail;
    ASSERT_TRUE(out.good());
}

// Compares the file at `path` with `head`, `repeats` times `block`, `tail`.
::testing::AssertionResult file_is(const fs::path& path, const std::string& head,
                                   const std::string& block, std::size_t repeats,
                                   const std::string& tail)
{
    std::ifstream in(path, std::ios::binary);
    std::string part;
    const auto next_is = [&in, &part](const std::string& expected) {
        part.resize(expected.size());
        in.read(part.data(), static_cast<std::streamsize>(part.size()));
        return in.gcount() == static_cast<std::streamsize>(expected.size()) && part == expected;
    };
    if (!next_is(head)) {
        return ::testing::AssertionFailure() << path << ": head differs";
    }
    for (std::size_t i = 0; i < repeats; ++i) {
        if (!next_is(block)) {
            return ::testing::AssertionFailure() << path << ": block " << i << " differs";
        }
    }
    if (!next_is(tail) || in.peek() != std::char_traits<char>::eof()) {
        return ::testing::AssertionFailure() << path << ": tail differs";
    }
    return ::testing::AssertionSuccess();
}

void PrintTo(const LargeSourceCase& source, std::ostream* out)
{
    *out << source.name;
}

class LargeSourceTest : public ::testing::TestWithParam<LargeSourceCase> {};

// A stand-in assembler that writes nothing stops the build after the
// variants, which then stay for the comparison; the resident size is the
// largest of vorska and the shell that runs the stand-in.
TEST_P(LargeSourceTest, VariantsCorrectAndMemoryBounded)
{
    if (!fs::exists(time_command)) {
        GTEST_SKIP() << "no GNU time to take the resident size";
    }
    const LargeSource source = GetParam().make();
    TempDir dir;
    write_large_source(dir.path / "big.a", source);
    const auto source_size = fs::file_size(dir.path / "big.a");
    write_script(dir.path, "zmac", "exit 0\n");
    const ChildRun run = run_vorska_child({dir.path, {"big.a"}, dir.path.string(), {}, true});
    EXPECT_EQ(run.status, failed_build) << "no images: the build must fail";
    EXPECT_EQ(run.output, assembler_done_text);
    EXPECT_TRUE(file_is(dir.path / "1.a", source.low_head, source.block_out, source.repeats,
                        source.tail_out));
    EXPECT_TRUE(file_is(dir.path / "2.a", high_of(source.low_head), source.block_out,
                        source.repeats, high_of(source.tail_out)));
    std::cout << "[ figure   ] " << GetParam().name << ": source " << source_size
              << " bytes, peak resident size " << run.peak_resident_kb << " KiB\n";
    RecordProperty("peak_resident_kb", std::to_string(run.peak_resident_kb));
    // The writer streams: what it holds stays far below a 100 MiB source.
    constexpr long resident_bound_kb = 64 * 1024;
    EXPECT_GT(run.peak_resident_kb, 0);
    EXPECT_LT(run.peak_resident_kb, resident_bound_kb);
}

INSTANTIATE_TEST_SUITE_P(Sources, LargeSourceTest, ::testing::ValuesIn(large_sources),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- builds side by side ----------------------------------------------------

TEST(ConcurrentBuilds, TwoDirectoriesAtTheSameTime)
{
    TempDir first;
    TempDir second;
    const std::string source = example_text("hello");
    for (const TempDir* dir : {&first, &second}) {
        write_text(dir->path / "hello.a", source);
    }
    TempDir alone;
    write_text(alone.path / "hello.a", source);
    ASSERT_EQ(
        run_in(alone.path, shell_quote(vorska_binary().string()) + " hello.a", tools_path()).status,
        complete_build);
    const Bytes expected = read_file(alone.path / "hello.dll");

    // Both start before either is waited for.
    const std::string command = "PATH=" + shell_quote(tools_path()) + ":\"$PATH\" " +
                                shell_quote(vorska_binary().string()) + " hello.a";
    std::FILE* one =
        ::popen(("cd " + shell_quote(first.path.string()) + " && " + command).c_str(), "r");
    std::FILE* two =
        ::popen(("cd " + shell_quote(second.path.string()) + " && " + command).c_str(), "r");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    const auto finish = [](std::FILE* pipe) {
        std::array<char, 4096> buffer{};
        std::string output;
        std::size_t got = 0;
        while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
            output.append(buffer.data(), got);
        }
        const int status = ::pclose(pipe);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, output);
    };
    const auto [status_one, output_one] = finish(one);
    const auto [status_two, output_two] = finish(two);
    EXPECT_EQ(status_one, complete_build) << output_one;
    EXPECT_EQ(status_two, complete_build) << output_two;
    EXPECT_EQ(read_file(first.path / "hello.dll"), expected);
    EXPECT_EQ(read_file(second.path / "hello.dll"), expected);
}

}  // namespace
}  // namespace vorska::testing
