#include "driver/make/build.h"

#include <gtest/gtest.h>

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

struct NameCase {
    const char* source;
    const char* module;
};

void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.source;
}

class ModuleFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ModuleFileName, CutsAtTheFirstDotOfTheFileName)
{
    EXPECT_EQ(module_file_name(GetParam().source), GetParam().module);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ModuleFileName,
    ::testing::Values(NameCase{"SOURCE.A", "SOURCE.dll"}, NameCase{"prog", "prog.dll"},
                      NameCase{"my.prog.a", "my.dll"}, NameCase{"sub/x.a", "sub/x.dll"},
                      NameCase{"../src/x.a", "../src/x.dll"}, NameCase{"./game.a", "./game.dll"},
                      NameCase{"/home/z80/v1.2/demo.asm", "/home/z80/v1.2/demo.dll"},
                      NameCase{"src.d/prog", "src.d/prog.dll"}, NameCase{".hidden", ".dll"}));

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
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const std::optional<BuildOptions> options =
        parse_command_line(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->source_path, "game.a");
    EXPECT_EQ(options->pack, GetParam().pack);
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLine,
                         ::testing::Values(ArgumentCase{{}, true}, ArgumentCase{{"0"}, false},
                                           ArgumentCase{{"00"}, true}, ArgumentCase{{"1"}, true},
                                           ArgumentCase{{""}, true}, ArgumentCase{{"0 "}, true},
                                           ArgumentCase{{"0", "extra"}, false},
                                           ArgumentCase{{"1", "0"}, true}));

TEST(CommandLine, WithoutASourceIsTheUsageCase)
{
    const char* argv[] = {"vorska"};
    EXPECT_FALSE(parse_command_line(1, argv).has_value());
    const char* empty[] = {"vorska", ""};
    const std::optional<BuildOptions> options = parse_command_line(2, empty);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->source_path, "");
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

    write_text("prog.a", "\tORG\t#8000\nstart:\tld hl,start\n\tret\n");
    ::testing::internal::CaptureStdout();
    const testing::InProcessRun built =
        testing::run_in_process(run_vorska, build_program_name, {"prog.a"});
    const std::string on_stdout = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(built.status, build_succeeded) << built.out << built.err;
    // Four code bytes under the header, then 240 zeros, the bmap byte 0x20
    // and 31 zeros: the prefix, 00 F0, 20 and 00 1F pack to 21 bytes.
    EXPECT_EQ(built.out,
              "ZMAC finish\n\nSize of code is 0100 bytes\nSize of bmap is 0020 bytes\n"
              "Size of file is 288 bytes\nCompressed size is 21 bytes\n\nOk!\n\n");
    EXPECT_EQ(built.err, "");
    EXPECT_EQ(on_stdout, "");

    write_text("plain.a", "\tnop\n");
    const testing::InProcessRun warned =
        testing::run_in_process(run_vorska, build_program_name, {"plain.a", "0"});
    EXPECT_EQ(warned.err.rfind(std::string(build_program_name) + ": warning: plain.a: ", 0), 0U)
        << warned.err;
    EXPECT_EQ(warned.out.find("warning"), std::string::npos) << warned.out;
}

}  // namespace
}  // namespace vorska
