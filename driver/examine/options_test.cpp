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
    };
    const Case cases[] = {
        {{"m.dll"}, ExamineMode::report, "m.dll", "", 0},
        {{"--map", "m.dll"}, ExamineMode::map, "m.dll", "", 0},
        {{"m.dll", "-j"}, ExamineMode::json, "m.dll", "", 0},
        {{"--unpack", "-o", "out", "m.dll"}, ExamineMode::unpack, "m.dll", "out", 0},
        {{"--relocate=0x10", "-o", "out", "m.dll"}, ExamineMode::relocate, "m.dll", "out", 16},
        {{"-r", "#20", "--output=o", "--", "-m.dll"}, ExamineMode::relocate, "-m.dll", "o", 32},
        {{"--help"}, ExamineMode::help, "", "", 0},
        {{"m.dll", "-V"}, ExamineMode::version, "", "", 0},
    };
    for (const Case& c : cases) {
        testing::CommandLine arguments(examine_program_name, c.words);
        std::string error;
        const auto options = parse_examine_command_line(arguments.argc(), arguments.argv(), error);
        ASSERT_TRUE(options) << c.words[0] << ": " << error;
        EXPECT_EQ(options->mode, c.mode) << c.words[0];
        EXPECT_EQ(options->input, c.input) << c.words[0];
        EXPECT_EQ(options->output, c.output) << c.words[0];
        EXPECT_EQ(options->page, c.page) << c.words[0];
    }
}

TEST(ExamineCommandLine, UsageErrorsExitWithTwo)
{
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "no module file given"},
        {{"a.dll", "b.dll"}, "one module file at a time; 'b.dll' is one too many"},
        {{"--map", "--json", "m.dll"},
         "give only one of --map, --json, --unpack, --relocate, --com, --prl and --rsx"},
        {{"--unpack", "m.dll"}, "--unpack, --relocate, --com, --prl and --rsx need -o OUT"},
        {{"-r", "1", "-o", "", "m.dll"},
         "--unpack, --relocate, --com, --prl and --rsx need -o OUT"},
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
        EXPECT_EQ(outcome.err, "vorska-examine: " + message +
                                   "\nTry 'vorska-examine --help' for more information.\n");
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(ExamineCommandLine, HelpAndVersion)
{
    const testing::InProcessRun help = examine_in_process({"--help"});
    EXPECT_EQ(help.status, examine_sound);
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
