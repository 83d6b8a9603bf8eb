/*
 * Tests the check command at two levels. The parser is called in-process with a hand-built argv,
 * and its options or its error text are compared. The built binary is then run through a shell in
 * a fresh temporary directory, with standard error sent to a file there, so that the report and
 * the diagnostics can be told apart. Those runs are judged by exit status, by pieces of text that
 * must appear, and by the names left in the directory, which shows whether work files were removed
 * and the source kept.
 */
#include "driver/check_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/check_runner.h"
#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::TempDir;

// ---------------------------------------------------------------------------
// Command line

struct ParseCase {
    std::vector<std::string> args;  // after the program name
    // When false, the fields below are not compared; the parser must leave an error text instead.
    bool ok;
    std::string source;
    // In the order given on the command line: the parser neither sorts nor merges them.
    std::vector<unsigned> pages;
    bool all_pages;
    bool help;
    bool version;
};

TEST(CheckCommandLine, ParsesOptionsSourceAndPages)
{
    // The refused lines are an empty one, options without a source, an unknown option, a page
    // above 0xFF (300), a page that is no number, and --all-pages together with a page list. The
    // option is accepted on both sides of the source.
    const ParseCase cases[] = {
        {{"f.a"}, true, "f.a", {}, false, false, false},
        {{"--all-pages", "f.a"}, true, "f.a", {}, true, false, false},
        {{"f.a", "--all-pages"}, true, "f.a", {}, true, false, false},
        {{"-a", "f.a"}, true, "f.a", {}, true, false, false},
        {{"f.a", "2", "0x80", "$FF", "#3"}, true, "f.a", {2, 0x80, 0xFF, 3}, false, false, false},
        {{"--help"}, true, "", {}, false, true, false},
        {{"--version"}, true, "", {}, false, false, true},
        {{}, false, "", {}, false, false, false},
        {{"--all-pages"}, false, "", {}, false, false, false},
        {{"--bogus", "f.a"}, false, "", {}, false, false, false},
        {{"f.a", "300"}, false, "", {}, false, false, false},
        {{"f.a", "two"}, false, "", {}, false, false, false},
        {{"--all-pages", "f.a", "2"}, false, "", {}, false, false, false},
    };
    for (const ParseCase& c : cases) {
        // The strings own the characters that argv points to, so this vector must not grow once
        // the pointers are taken.
        std::vector<std::string> storage = {"vorska-check"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& arg : storage) {
            argv.push_back(arg.data());
        }
        // A real argv ends in a null pointer that argc does not count, which is why the count
        // passed below is storage.size() and not argv.size().
        argv.push_back(nullptr);
        CheckOptions options;
        std::string error;
        const std::string where = c.args.empty() ? "(none)" : c.args.front();
        const bool ok =
            parse_check_command_line(static_cast<int>(storage.size()), argv.data(), options, error);
        // An assertion rather than an expectation: the branches below are chosen by `ok` and make
        // sense only when it is the expected result.
        ASSERT_EQ(ok, c.ok) << where << ": " << error;
        if (!ok) {
            EXPECT_FALSE(error.empty()) << where;
            continue;
        }
        EXPECT_EQ(options.source_path, c.source) << where;
        EXPECT_EQ(options.pages, c.pages) << where;
        EXPECT_EQ(options.all_pages, c.all_pages) << where;
        EXPECT_EQ(options.help, c.help) << where;
        EXPECT_EQ(options.version, c.version) << where;
    }
}

// ---------------------------------------------------------------------------
// The command with the real assembler

fs::path fixture(const char* name)
{
    return testing::source_dir() / "tests" / "data" / "check" / name;
}

std::string check_command(const std::string& arguments)
{
    // Only the binary's path is quoted. The arguments reach the shell as they stand, so callers
    // quote what the shell would change.
    return testing::shell_quote(VORSKA_CHECK_BINARY) + " " + arguments;
}

// Runs the check in `dir` with the front end on PATH; standard error goes
// to `dir`/stderr.txt.
CommandResult run_check_in(const fs::path& dir, const std::string& arguments)
{
    // The shell creates stderr.txt even when nothing is written to it, so the directory listings
    // compared below have to include it.
    return testing::run_in(dir, check_command(arguments) + " 2>stderr.txt",
                           testing::tools_dir().string());
}

struct FixtureCase {
    const char* file;
    // Pasted unquoted into a shell command, so one string can hold several arguments. '$02' and
    // '#7F' bring their own quotes: the shell would expand $0 in the first and take the second for
    // a comment.
    const char* arguments;  // after the file name
    int status;
    std::vector<const char*> lines;  // each must appear in the report
};

// Fixtures are run with the default pages and with chosen ones, because the same source can pass
// or fail by the pages checked. if_on_origin.a, for one, fails by default, where page 0x80 gives a
// longer program, and passes when only page 0x7F is checked.
TEST(CheckCommand, ReportsEachFailureClassAtItsOffset)
{
    // Relocation adds the page number to a byte that changed between the build origins. The
    // doubled byte of word_times_two.a is 0x00 at origin 0, so page 3 gives 0x00 + 3 = 0x03 where
    // the assembler has 2 * 3 = 0x06. In half_address.a, page 2 gives 0x09 + 2 = 0x0B where the
    // assembler still has 0x09. The page list "3 0x02 2" is reported as 0x02-0x03, sorted and
    // without the repeat.
    const FixtureCase cases[] = {
        {"relocatable.a",
         "",
         check_passed,
         {"checking relocatable.a: 50 bytes at origin 0x0000, 8 of them relocated; "
          "pages 0x02-0x03, 0x7F-0x80, 0xFF\n",
          "relocatable.a relocates: every checked page matches the assembler\n"}},
        {"relocatable.a",
         "--all-pages",
         check_passed,
         {"; pages 0x00-0xFF\n", "relocatable.a relocates"}},
        {"word_times_two.a",
         "",
         check_failed,
         {"offset 0x0015 (doubled+1): changes by +2, not +1, between origins 0x0000 and 0x0100 "
          "(0x00 to 0x02); wrong at 5 of 5 pages: 0x02-0x03, 0x7F-0x80, 0xFF\n",
          "  at page 0x03 (origin 0x0300) relocation gives 0x03, the assembler 0x06\n"}},
        {"half_address.a",
         "",
         check_failed,
         {"offset 0x0011 (start+1): changes by +128, not +1, between origins 0x0000 and 0x0100 "
          "(0x09 to 0x89)",
          "  at page 0x02 (origin 0x0200) relocation gives 0x0B, the assembler 0x09\n"}},
        {"page_parity.a",
         "",
         check_failed,
         {"offset 0x0014 (parity): changes by +1 between origins 0x0000 and 0x0100 (0x00 to 0x01), "
          "but is no address high byte; wrong at 5 of 5 pages",
          "  at page 0x02 (origin 0x0200) relocation gives 0x02, the assembler 0x00\n",
          "page_parity.a does not relocate: relocation gets 1 byte wrong at 5 of 5 pages\n"}},
        // Between the build origins alone, the parity byte looks like an address.
        {"page_parity.a", "0 1", check_passed, {"page_parity.a relocates"}},
        {"page_parity.a", "'$02'", check_failed, {"wrong at 1 of 1 page: 0x02\n"}},
        {"word_times_two.a",
         "0",
         check_failed,
         {"(0x00 to 0x02); right by chance at the checked pages\n",
          "word_times_two.a does not relocate: 1 byte changes by other than +1 between the build "
          "origins\n"}},
        {"page_parity.a",
         "3 0x02 2",
         check_failed,
         {"; pages 0x02-0x03\n", "wrong at 2 of 2 pages: 0x02-0x03\n"}},
        {"word_times_two.a",
         "1",
         check_failed,
         {"  at page 0x01 (origin 0x0100) relocation gives 0x01, the assembler 0x02\n"}},
        {"align_pad.a",
         "",
         check_failed,
         {"the program is 513 bytes at 0x0000 and 257 bytes at 0x0100: its length depends on "
          "the origin",
          "the first label that moves against the program start is aligned, at offset 0x0200 at "
          "0x0000 and at offset 0x0100 at 0x0100\n",
          "align_pad.a does not relocate: its length depends on the origin\n"}},
        {"if_on_origin.a",
         "",
         check_failed,
         {"the program is 17 bytes at 0x0000 and 18 bytes at 0x8000: its length depends on the "
          "origin; the images first differ at offset 0x0011 (start+1)\n"}},
        {"if_on_origin.a", "'#7F'", check_passed, {"if_on_origin.a relocates"}},
    };
    for (const FixtureCase& c : cases) {
        const std::string where = std::string(c.file) + " " + c.arguments;
        // A new directory for each case, so that the list of files left can be compared exactly.
        TempDir dir;
        fs::copy_file(fixture(c.file), dir.path / c.file);
        const CommandResult result =
            run_check_in(dir.path, testing::shell_quote(c.file) + " " + c.arguments);
        EXPECT_EQ(result.status, c.status) << where << "\n" << result.output;
        // Pieces are searched for one by one, so their order in the report is not tested.
        for (const char* line : c.lines) {
            EXPECT_NE(result.output.find(line), std::string::npos)
                << where << ": no \"" << line << "\" in\n"
                << result.output;
        }
        // A program that does not relocate is a result, not an error: it is reported on standard
        // output and standard error stays empty.
        EXPECT_EQ(testing::read_text(dir.path / "stderr.txt"), "") << where;
        // The check's own files are gone; the source is left as it was.
        std::vector<std::string> left = {c.file, "stderr.txt"};
        // The lists are compared element by element, so the expected names have to be in sorted
        // order too.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(testing::file_names(dir.path), left) << where;
        // Compared with the fixture itself, since the check ran on a copy.
        EXPECT_EQ(testing::read_file(dir.path / c.file), testing::read_file(fixture(c.file)));
    }
}

TEST(CheckCommand, ExamplesRelocateAtEveryPage)
{
    const std::vector<fs::path> sources = testing::example_sources();
    // Without this an empty list would skip the loop and the test would pass having checked
    // nothing.
    ASSERT_FALSE(sources.empty());
    for (const fs::path& source : sources) {
        TempDir dir;
        fs::copy_file(source, dir.path / source.filename());
        // With --all-pages an example has to match the assembler at pages 0x00 to 0xFF, not just
        // at the default five.
        const CommandResult result = run_check_in(
            dir.path, "--all-pages " + testing::shell_quote(source.filename().string()));
        EXPECT_EQ(result.status, check_passed) << source << "\n" << result.output;
        EXPECT_NE(result.output.find(" relocates: every checked page matches"), std::string::npos)
            << result.output;
    }
}

struct NotRunCase {
    const char* name;
    const char* source_text;  // written as the source file, when not null
    // Used only when source_text is not null; otherwise no file is written and the run starts in
    // an empty directory.
    const char* source_name;
    const char* arguments;
    const char* message;  // expected on standard error
};

TEST(CheckCommand, CouldNotRunGivesStatusTwoAndADiagnostic)
{
    // The 32768-byte program (0x8000) just fits at page 0x80, as 0x8000 + 0x8000 = 0x10000, while
    // page 0x81 would end at 0x8100 + 0x8000 = 0x10100. The last two cases name sources that
    // collide with the check's numbered work files; "./1.a" shows that a directory prefix does not
    // hide the collision.
    const NotRunCase cases[] = {
        {"no source argument", nullptr, "", "", "vorska-check: no source given\n"},
        {"unknown option", nullptr, "", "--frobnicate x.a", "unknown option --frobnicate"},
        {"missing source", nullptr, "", "missing.a", "vorska-check: can't open missing.a"},
        {"assembly fails", "\tORG #8000\n\tld a,nowhere\n", "bad.a", "bad.a",
         "vorska-check: the assembler wrote no image of 1.a or 2.a\n"},
        {"no ORG line", "\tld a,1\n\tret\n", "plain.a", "plain.a",
         "vorska-check: plain.a has no ORG line"},
        {"page beyond the address space", "\tORG #8000\n\tds #8000\n", "big.a", "big.a 0x81",
         "vorska-check: page 0x81: the program, 32768 bytes, does not fit below 0x10000 there; "
         "the highest page is 0x80\n"},
        {"source is a work file", "\tORG #8000\n\tret\n", "3.a", "3.a",
         "vorska-check: 3.a is one of the check's work files"},
        {"source is a build variant", "\tORG #8000\n\tret\n", "1.a", "./1.a",
         "vorska-check: ./1.a is one of the check's work files"},
    };
    for (const NotRunCase& c : cases) {
        TempDir dir;
        if (c.source_text != nullptr) {
            testing::write_text(dir.path / c.source_name, c.source_text);
        }
        const CommandResult result = run_check_in(dir.path, c.arguments);
        EXPECT_EQ(result.status, check_not_run) << c.name;
        // The report must not be started when the check can't run, so standard output is empty.
        EXPECT_EQ(result.output, "") << c.name;
        const std::string diagnostics = testing::read_text(dir.path / "stderr.txt");
        // Both streams' texts are kept apart by the redirection, so a message found here did go to
        // standard error.
        EXPECT_NE(diagnostics.find(c.message), std::string::npos) << c.name << ":\n" << diagnostics;
        std::vector<std::string> left = {"stderr.txt"};
        if (c.source_text != nullptr) {
            left.push_back(c.source_name);
            // This matters most for 1.a and 3.a, where a run that went ahead would write over the
            // user's source.
            EXPECT_EQ(testing::read_text(dir.path / c.source_name), c.source_text) << c.name;
        }
        std::sort(left.begin(), left.end());
        // Holds for the failed assembly too: work files made before the failure have to be
        // removed.
        EXPECT_EQ(testing::file_names(dir.path), left) << c.name;
    }
}

TEST(CheckCommand, HelpAndVersion)
{
    TempDir dir;
    CommandResult result = run_check_in(dir.path, "--version");
    EXPECT_EQ(result.status, check_passed);
    // The whole output is compared, so the version line must be the only one.
    EXPECT_EQ(result.output, std::string("vorska-check ") + VORSKA_VERSION + "\n");
    result = run_check_in(dir.path, "--help");
    EXPECT_EQ(result.status, check_passed);
    // rfind with position 0 can match only at the start, so this requires the usage line to come
    // first.
    EXPECT_EQ(result.output.rfind("usage: vorska-check [--all-pages] SOURCE.A [PAGE...]\n", 0), 0U)
        << result.output;
    EXPECT_NE(result.output.find("--all-pages"), std::string::npos);
}

}  // namespace
}  // namespace vorska
