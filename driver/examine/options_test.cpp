/*
 * Checks the command line of vorska-examine at two levels. The accepted lines go straight to
 * parse_examine_command_line, and the fields of the parsed options are compared. The refused
 * lines, the help and the version run through examine_in_process instead, so that the exit status
 * and the output streams are checked too. The refused lines pin the exact wording, so a reworded
 * message has to change here as well.
 */
#include "driver/examine/options.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace vorska {
namespace {

using testing::examine_in_process;

// ---- Command line --------------------------------------------------------

TEST(ExamineCommandLine, ModesAndOperands)
{
    struct Case {
        std::vector<std::string> words;
        ExamineMode mode;
        std::string input;
        std::string output;
        int page;
        std::string rsx_name = "";
    };
    // The page is hexadecimal after 0x or #, so 0x10 is 16 and #20 is 32. After `--` the word
    // -m.dll is an operand, not a cluster of options. Help needs no module file, and the one given
    // beside -V is not kept: the expected input is empty.
    const Case cases[] = {
        {{"m.dll"}, ExamineMode::report, "m.dll", "", 0},
        {{"--map", "m.dll"}, ExamineMode::map, "m.dll", "", 0},
        {{"m.dll", "--json"}, ExamineMode::json, "m.dll", "", 0},
        {{"--rsx=Where", "-o", "-", "m.dll"}, ExamineMode::rsx, "m.dll", "-", 0, "Where"},
        {{"--unpack", "-o", "out", "m.dll"}, ExamineMode::unpack, "m.dll", "out", 0},
        {{"--relocate=0x10", "-o", "out", "m.dll"}, ExamineMode::relocate, "m.dll", "out", 16},
        {{"-r", "#20", "--output=o", "--", "-m.dll"}, ExamineMode::relocate, "-m.dll", "o", 32},
        {{"--help"}, ExamineMode::help, "", "", 0},
        {{"m.dll", "-V"}, ExamineMode::version, "", "", 0},
    };
    for (const Case& c : cases) {
        testing::CommandLine arguments(examine_program_name, c.words);
        // Parsing row after row in one process relies on the parser resetting getopt_long, whose
        // position would otherwise carry over from the row before.
        const ParsedCommandLine<ExamineOptions> parsed =
            parse_examine_command_line(arguments.argc(), arguments.argv());
        // A refused row ends the test here; the EXPECT checks below let the remaining fields and
        // rows still run.
        ASSERT_EQ(parsed.error, "") << c.words[0];
        EXPECT_EQ(parsed.options.mode, c.mode) << c.words[0];
        EXPECT_EQ(parsed.options.input, c.input) << c.words[0];
        EXPECT_EQ(parsed.options.output, c.output) << c.words[0];
        EXPECT_EQ(parsed.options.page, c.page) << c.words[0];
        EXPECT_EQ(parsed.options.rsx_name, c.rsx_name) << c.words[0];
    }
}

TEST(ExamineCommandLine, UsageErrorsExitWithTwo)
{
    // Some rows also fix which complaint wins: `--map --output=` reports the empty name, not that
    // --map takes no -o, and two --rsx report the repeat, not a clash of modes. In the cluster -mx
    // the -m passes and only x is refused. -r and --relocate count as one option, named by its
    // long form.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "no module file given"},
        {{"a.dll", "b.dll"}, "one module file at a time; 'b.dll' is one too many"},
        {{"--map", "--json", "m.dll"},
         "give only one of --map, --json, --unpack, --relocate, --com, --prl and --rsx"},
        {{"--unpack", "m.dll"}, "--unpack, --relocate, --com, --prl and --rsx need -o OUT"},
        // An -o that is given, but empty, or given twice.
        {{"-r", "1", "-o", "", "m.dll"}, "the file name of -o OUT is empty"},
        {{"--map", "--output=", "m.dll"}, "the file name of -o OUT is empty"},
        {{"-u", "-o", "a", "-o", "b", "m.dll"}, "option '--output' is given more than once"},
        // The same mode twice is named as such; two modes are one too many.
        {{"--rsx", "A", "--rsx", "B", "-o", "out", "m.dll"},
         "option '--rsx' is given more than once"},
        {{"-r", "1", "--relocate=2", "-o", "out", "m.dll"},
         "option '--relocate' is given more than once"},
        {{"-m", "--map", "m.dll"}, "option '--map' is given more than once"},
        {{"--rsx", "A", "--com", "-o", "out", "m.dll"},
         "give only one of --map, --json, --unpack, --relocate, --com, --prl and --rsx"},
        // -j is vorska-check's --jobs; vorska-examine's JSON is --json alone.
        {{"-j", "m.dll"}, "unknown option '-j'"},
        {{"-o", "out", "m.dll"}, "-o OUT goes with --unpack, --relocate, --com, --prl or --rsx"},
        {{"--bogus", "m.dll"}, "unknown option '--bogus'"},
        {{"-x", "m.dll"}, "unknown option '-x'"},
        {{"-mx", "m.dll"}, "unknown option '-x'"},
        {{"--map=1", "m.dll"}, "option '--map' takes no argument"},
        {{"m.dll", "--relocate"}, "option '--relocate' needs an argument"},
        {{"-r", "300", "-o", "out", "m.dll"},
         "page '300' is not a number from 0 to 255, decimal or hexadecimal after 0x, # or $"},
    };
    for (const auto& [words, message] : cases) {
        const testing::InProcessRun outcome = examine_in_process(words);
        EXPECT_EQ(outcome.status, examine_usage_error) << message;
        // Standard error is compared whole, so a second message or a missing hint line fails the
        // row.
        EXPECT_EQ(outcome.err, "vorska-examine: " + message +
                                   "\nTry 'vorska-examine --help' for more information.\n");
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(ExamineCommandLine, HelpAndVersion)
{
    const testing::InProcessRun help = examine_in_process({"--help"});
    EXPECT_EQ(help.status, examine_sound);
    // With position 0, rfind can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(help.out.rfind("Usage: vorska-examine [OPTION]... FILE\n", 0), 0U);
    for (const char* option : {"--map", "--json", "--unpack", "--relocate=PAGE", "--output=OUT"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const testing::InProcessRun version = examine_in_process({"-V"});
    EXPECT_EQ(version.status, examine_sound);
    EXPECT_EQ(version.out, std::string("vorska-examine ") + VORSKA_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

}  // namespace
}  // namespace vorska
