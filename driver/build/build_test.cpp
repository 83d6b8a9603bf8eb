/*
 * Checks the two parts of the build driver that need no assembler and no files: the module name
 * derived from a source path and the options read from the arguments. Two parameterized suites run
 * over tables of inputs and expected results, and a plain test covers the missing and the empty
 * source.
 */
#include "driver/build/build.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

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

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase; a failing row is then shown by its source path instead of its raw bytes.
void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.source;
}

class ModuleFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ModuleFileName, CutsAtTheFirstDotOfTheFileName)
{
    EXPECT_EQ(module_file_name(GetParam().source), GetParam().module);
}

// The rows tell dots that count from dots that don't: those of v1.2 and src.d belong to
// directories and stay, my.prog.a is cut at its first dot, and .hidden is cut at position 0, which
// leaves the extension alone.
INSTANTIATE_TEST_SUITE_P(
    Sources, ModuleFileName,
    ::testing::Values(NameCase{"SOURCE.A", "SOURCE.dll"}, NameCase{"prog", "prog.dll"},
                      NameCase{"my.prog.a", "my.dll"}, NameCase{"sub/x.a", "sub/x.dll"},
                      NameCase{"../src/x.a", "../src/x.dll"}, NameCase{"./game.a", "./game.dll"},
                      NameCase{"/home/z80/v1.2/demo.asm", "/home/z80/v1.2/demo.dll"},
                      NameCase{"src.d/prog", "src.d/prog.dll"}, NameCase{".hidden", ".dll"}));

struct ArgumentCase {
    // What follows the source on the command line; an empty list is a plain "vorska game.a".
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

// "00" and "0 " differ from "0" as text, and a zero after "1" is in the wrong place, so all three
// keep packing on; an argument after "0" changes nothing.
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
    // An empty string still is a first argument, so parsing succeeds and keeps it unchanged.
    const char* empty[] = {"vorska", ""};
    const std::optional<BuildOptions> options = parse_command_line(2, empty);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->source_path, "");
}

}  // namespace
}  // namespace vorska
