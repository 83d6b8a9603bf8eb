/*
 * Checks the build driver from the inside out: the module name cut from a source path, the command
 * line turned into options, then whole builds run in this process. The whole builds work in a
 * fresh temporary directory made the current one, because the driver names its work files relative
 * to it. Their exit status and streams are compared mostly character for character, so a reworded
 * driver message has to be changed here too.
 */
#include "driver/make/build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "driver/common/program_names.h"
#include "test_support.h"

namespace vorska {
namespace {

using testing::ScopedCurrentDir;
using testing::TempDir;
using testing::write_text;

struct ModuleNameCase {
    const char* source;
    const char* module;
};

// Google Test finds this overload through the argument's namespace and shows a failing case by its
// source path instead of as raw bytes.
void PrintTo(const ModuleNameCase& c, std::ostream* out)
{
    *out << c.source;
}

class ModuleFileName : public ::testing::TestWithParam<ModuleNameCase> {};

TEST_P(ModuleFileName, CutsAtTheFirstDotOfTheFileName)
{
    EXPECT_EQ(module_file_name(GetParam().source), GetParam().module);
}

// The search for the dot begins after the last slash, so v1.2 and src.d keep theirs while
// my.prog.a is cut to my. The name .hidden is cut at its first character, which leaves the
// extension alone.
INSTANTIATE_TEST_SUITE_P(
    Sources, ModuleFileName,
    ::testing::Values(ModuleNameCase{"SOURCE.A", "SOURCE.dll"}, ModuleNameCase{"prog", "prog.dll"},
                      ModuleNameCase{"my.prog.a", "my.dll"}, ModuleNameCase{"sub/x.a", "sub/x.dll"},
                      ModuleNameCase{"../src/x.a", "../src/x.dll"},
                      ModuleNameCase{"./game.a", "./game.dll"},
                      ModuleNameCase{"/home/z80/v1.2/demo.asm", "/home/z80/v1.2/demo.dll"},
                      ModuleNameCase{"src.d/prog", "src.d/prog.dll"},
                      ModuleNameCase{".hidden", ".dll"}));

struct ArgumentCase {
    std::vector<const char*> arguments;
    bool pack;
};

void PrintTo(const ArgumentCase& c, std::ostream* out)
{
    *out << "vorska game.a";
    for (const char* argument : c.arguments) {
        *out << " '" << argument << "'";
    }
}

class CommandLine : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(CommandLine, OnlyExactlyZeroTurnsPackingOff)
{
    std::vector<const char*> argv = {"vorska", "game.a"};
    // The list ends without a null pointer, which is enough because parse_build_command_line looks
    // at argv[2] only when argc is at least 3.
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const ParsedCommandLine<BuildOptions> parsed =
        parse_build_command_line(static_cast<int>(argv.size()), argv.data());
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.source_path, "game.a");
    EXPECT_EQ(parsed.options.pack, GetParam().pack);
}

// The whole text is compared with 0; no number is parsed and no blank trimmed, so 00 still packs.
// With 1 and then 0, argv[2] is 1 and the later 0 is not looked at.
INSTANTIATE_TEST_SUITE_P(Arguments, CommandLine,
                         ::testing::Values(ArgumentCase{{}, true}, ArgumentCase{{"0"}, false},
                                           ArgumentCase{{"00"}, true}, ArgumentCase{{"1"}, true},
                                           ArgumentCase{{""}, true}, ArgumentCase{{"0 "}, true},
                                           ArgumentCase{{"0", "extra"}, false},
                                           ArgumentCase{{"1", "0"}, true}));

// The parameterized suite runs under the name Arguments/CommandLine, so this plain test can use
// the name CommandLine without mixing two fixtures in one suite.
TEST(CommandLine, WithoutASourceIsTheUsageCase)
{
    const char* argv[] = {"vorska"};
    EXPECT_EQ(parse_build_command_line(1, argv).error, "no source given");
    // An empty first argument still counts as a source here; the build itself refuses it later, as
    // a case of BuildMessages shows.
    const char* empty[] = {"vorska", ""};
    const ParsedCommandLine<BuildOptions> parsed = parse_build_command_line(2, empty);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.source_path, "");
}

// The build in this process: the usage line, its lines and its warnings go
// to the streams it is given, none to this process's own.
TEST(BuildInProcess, LinesGoToTheGivenStreams)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    const testing::ToolsOnPath tools;
    const testing::InProcessRun usage = testing::run_in_process(run_vorska, build_program_name, {});
    EXPECT_EQ(usage.status, build_failed);
    EXPECT_EQ(usage.out, "\n\nVORSKA SOURCE.A [0]\n\n");
    EXPECT_EQ(usage.err, "");

    // The jr takes 2 bytes and ds 14 fills the prefix to 16, so go lies past the header bytes 0 to
    // 9 and no warning is due. With ld and ret the code is 20 bytes, counted as a page of 256; 32
    // bytes of bmap make it 288.
    write_text("prog.a", "\tORG\t#8000\nstart:\tjr go\n\tds 14\ngo:\tld hl,start\n\tret\n");
    ::testing::internal::CaptureStdout();
    const testing::InProcessRun built =
        testing::run_in_process(run_vorska, build_program_name, {"prog.a"});
    // Google Test captures the file descriptor itself, so output of a child process that inherits
    // it would show up here as well.
    const std::string on_stdout = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(built.status, build_succeeded) << built.out << built.err;
    // The prefix, 21 00 00 C9 (21 00 02 C9), the 236 zeros after it and the
    // first two bmap bytes (00 EE), the bmap byte 0x20 and 29 zeros (00 1D):
    // 16 + 4 + 2 + 1 + 2 = 25 bytes.
    EXPECT_EQ(built.out,
              "ZMAC finish\n\nSize of code is 0100 bytes\nSize of bmap is 0020 bytes\n"
              "Size of file is 288 bytes\nCompressed size is 25 bytes\n\nOk!\n\n");
    EXPECT_EQ(built.err, "");
    EXPECT_EQ(on_stdout, "");

    // Without an ORG line run_build warns and goes on; the 0 leaves out packing.
    write_text("plain.a", "\tnop\n");
    const testing::InProcessRun warned =
        testing::run_in_process(run_vorska, build_program_name, {"plain.a", "0"});
    // A search with rfind from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(warned.err.rfind(std::string(build_program_name) + ": warning: plain.a: ", 0), 0U)
        << warned.err;
    EXPECT_EQ(warned.out.find("warning"), std::string::npos) << warned.out;
}

// The lines for a program that fits in one page: 256 bytes of code and one bmap byte for every 8
// of them, 32, make 288.
constexpr const char* one_page_size_lines =
    "Size of code is 0100 bytes\nSize of bmap is 0020 bytes\nSize of file is 288 bytes\n";
// The ret lies at offset 16, behind the 2 + 14 bytes of prefix. Packed, the module is the 16
// prefix bytes, C9 and 239 + 32 = 271 zeros in runs of 255 and 16, 2 bytes each: 16 + 1 + 4 = 21.
constexpr const char* prefix_source = "\tORG\t#8000\nentry:\tjr start\n\tds 14\nstart:\tret\n";

struct FailureCase {
    const char* what;
    // The first one is also the name under which source is written, so a case with a source needs
    // at least one argument.
    std::vector<std::string> arguments;
    const char* source;     // written as the first argument when not null
    const char* directory;  // made in the way when not null
    // build_succeeded is 1 and build_failed is 0, the reverse of the shell's convention.
    int status;
    std::string out;  // exactly, as ever
    std::string err;  // exactly
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.what;
}

class BuildMessages : public ::testing::TestWithParam<FailureCase> {};

// Each failure says on standard error which file and why, and each warning
// what to do; standard output and the exit status stay those of the build.
TEST_P(BuildMessages, NameTheFileAndTheReason)
{
    const FailureCase& c = GetParam();
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    const testing::ToolsOnPath tools;
    if (c.source != nullptr) {
        write_text(c.arguments[0], c.source);
    }
    if (c.directory != nullptr) {
        std::filesystem::create_directory(c.directory);
    }
    const testing::InProcessRun run =
        testing::run_in_process(run_vorska, build_program_name, c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
}

// Follows the failure message only when the variants can't be written and the source name begins
// with a dash; nosuch.a therefore fails without it.
const std::string usage_hint =
    "Usage: vorska SOURCE.A [0]\n"
    "Builds the module SOURCE.dll from the Z80 source SOURCE.A; a second argument\n"
    "0 leaves it unpacked.  vorska has no options: see man vorska.\n";

// The size limit: 16 + 15000 = 15016 bytes round up to 3B00 hex, 15104, and an eighth of that is
// 1888 of bmap, together 16992. Packing makes it longer: prefix and C9 take 17 bytes, and each of
// the 100 pairs 1,0 becomes a 01 and a 2-byte run, the last run taking in the zeros behind it: 17
// + 300 = 317. Code under the header: 16 bytes, 240 zeros as 2, one bmap byte and 31 zeros as 2
// make 21.
INSTANTIATE_TEST_SUITE_P(
    Runs, BuildMessages,
    ::testing::Values(
        FailureCase{"no source",
                    {"nosuch.a"},
                    nullptr,
                    nullptr,
                    build_failed,
                    "",
                    "vorska: nosuch.a: cannot open: No such file or directory\n"},
        FailureCase{"an empty source name",
                    {""},
                    nullptr,
                    nullptr,
                    build_failed,
                    "",
                    "vorska: the file name of the source is empty\n"},
        FailureCase{"an option",
                    {"--help"},
                    nullptr,
                    nullptr,
                    build_failed,
                    "",
                    "vorska: --help: cannot open: No such file or directory\n" + usage_hint},
        FailureCase{"a source named like an option",
                    {"-h"},
                    prefix_source,
                    nullptr,
                    build_succeeded,
                    std::string("ZMAC finish\n\n") + one_page_size_lines +
                        "Compressed size is 21 bytes\n\nOk!\n\n",
                    ""},
        FailureCase{"the source is a work file",
                    {"2.a"},
                    prefix_source,
                    nullptr,
                    build_failed,
                    "",
                    "vorska: 2.a: the source is the work file 2.a, which the build writes over\n"},
        FailureCase{"the module path is a directory",
                    {"game.a"},
                    prefix_source,
                    "game.dll",
                    build_failed,
                    "",
                    "vorska: game.dll: no module can be written there: it is no regular file\n"},
        FailureCase{"a work file in the way",
                    {"game.a"},
                    prefix_source,
                    "1.a",
                    build_failed,
                    "",
                    "vorska: 1.a: the work file is in the way: it is no regular file\n"},
        FailureCase{"the assembler fails",
                    {"game.a"},
                    "\tORG\t0\n\tnonsense here\n",
                    nullptr,
                    build_failed,
                    "ZMAC finish\n\n",
                    "vorska: 1.bin: cannot open: No such file or directory (zmac 2.a ended with "
                    "status 1, zmac 1.a ended with status 1)\n"},
        FailureCase{"the size limit",
                    {"big.a"},
                    "\tORG\t0\n\tjr s\n\tds 14\ns:\tds 15000,1\n",
                    nullptr,
                    build_failed,
                    "ZMAC finish\n\nSize of code is 3B00 bytes\nSize of bmap is 0760 bytes\n"
                    "Size of file is 16992 bytes\n",
                    "vorska: big.dll: 16992 bytes unpacked, more than the 16384 a module may have; "
                    "it stays unpacked, and so do the work files\n"},
        FailureCase{"packing makes it longer",
                    {"lone.a"},
                    "\tORG\t0\n\tjr s\n\tds 14\ns:\tret\n\tREPT 100\n\tdb 1,0\n\tENDM\n",
                    nullptr,
                    build_succeeded,
                    std::string("ZMAC finish\n\n") + one_page_size_lines +
                        "Compressed size is 317 bytes\n\nOk!\n\n",
                    "vorska: warning: lone.a: packing made lone.dll longer, 317 bytes instead of "
                    "288; give 0 as the second argument to keep it unpacked\n"},
        FailureCase{"code under the header",
                    {"bare.a"},
                    "\tORG\t#8000\nbare:\tld hl,bare\n\tret\n",
                    nullptr,
                    build_succeeded,
                    std::string("ZMAC finish\n\n") + one_page_size_lines +
                        "Compressed size is 21 bytes\n\nOk!\n\n",
                    "vorska: warning: bare.a: code lies under the module header (bytes 0 to 9, "
                    "which the module does not keep): 1 byte of 2 to 9 not zero, 1 relocated "
                    "byte; start the source with the 16-byte reserved prefix, a jr over a ds "
                    "14\n"}));

}  // namespace
}  // namespace vorska
