/*
 * Tests the command line of vorska-check and the command as a whole, at three depths. Parse tests
 * call the parser alone; command tests run the built binary through the shell in a temporary
 * directory, mostly with the real assembler on PATH; in-process tests call run_vorska_check
 * itself. Many cases sit in tables with a loop over them. A run of the binary leaves its standard
 * error in stderr.txt, which is why that name turns up in the lists of files expected afterwards;
 * those lists show that the work files are gone.
 */
#include "driver/check/command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/check/runner.h"
#include "driver/common/program_names.h"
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
    // When false, only the refusal is checked and the fields below are not compared.
    bool ok;
    std::string source;
    std::vector<unsigned> pages;
    bool all_pages;
    bool help;
    bool version;
    unsigned jobs = 0;  // 0: the processors the check may use
};

// Covers options before and after the source, short options in one word ("-aj 3" is -a with -j 3),
// the ways of writing a page, so that "$FF" gives 255 and "#3" gives 3, and 256 as the highest job
// count.
TEST(CheckCommandLine, ParsesOptionsSourceAndPages)
{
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
        {{"-j", "1", "f.a"}, true, "f.a", {}, false, false, false, 1},
        {{"-j4", "f.a"}, true, "f.a", {}, false, false, false, 4},
        {{"f.a", "--jobs", "8", "2"}, true, "f.a", {2}, false, false, false, 8},
        {{"--jobs=256", "f.a"}, true, "f.a", {}, false, false, false, 256},
        {{"-aj", "3", "f.a"}, true, "f.a", {}, true, false, false, 3},
        {{"-j", "0", "f.a"}, false, "", {}, false, false, false},
    };
    for (const ParseCase& c : cases) {
        // getopt_long may reorder the arguments, so each case gets a vector of its own.
        testing::CommandLine line(check_program_name, c.args);
        const std::string where = c.args.empty() ? "(none)" : c.args.front();
        const ParsedCommandLine<CheckOptions> parsed =
            parse_check_command_line(line.argc(), line.argv());
        ASSERT_EQ(parsed.error.empty(), c.ok) << where << ": " << parsed.error;
        // A refused line may have filled some options before the error, as "f.a 300" does with the
        // source, so they are not compared.
        if (!c.ok) {
            continue;
        }
        const CheckOptions& options = parsed.options;
        EXPECT_EQ(options.source_path, c.source) << where;
        EXPECT_EQ(options.pages, c.pages) << where;
        EXPECT_EQ(options.all_pages, c.all_pages) << where;
        EXPECT_EQ(options.help, c.help) << where;
        EXPECT_EQ(options.version, c.version) << where;
        EXPECT_EQ(options.jobs, c.jobs) << where;
    }
}

// ---------------------------------------------------------------------------
// The command with the real assembler

fs::path fixture(const char* name)
{
    // The tests copy a fixture out before the check runs, since the check writes its files in the
    // current directory.
    return testing::source_dir() / "tests" / "data" / "check" / name;
}

std::string check_command(const std::string& arguments)
{
    // The binary's path is quoted but the arguments are not, so they can hold several words and
    // redirections; callers quote what the shell would change.
    return testing::shell_quote(testing::check_binary().string()) + " " + arguments;
}

// Runs the check in `dir` with the front end on PATH; standard error goes
// to `dir`/stderr.txt.
CommandResult run_check_in(const fs::path& dir, const std::string& arguments)
{
    // With standard error sent to the file, `output` holds standard output alone. The redirection
    // comes after one that `arguments` may hold for standard output.
    return testing::run_in(dir, check_command(arguments) + " 2>stderr.txt",
                           testing::tools_dir().string());
}

struct FixtureCase {
    const char* file;
    // Shell text, so a page such as $02 or #7F needs single quotes: the shell would expand the one
    // and take the other for a comment.
    const char* arguments;  // after the file name
    int status;
    // Pieces of the report, looked for in no set order; a piece may start or end within a line.
    std::vector<const char*> lines;  // each must appear in the report
};

// Relocation adds the page to a byte that changes between the builds at 0x0000 and 0x0100. The
// doubled word's byte goes from 0x00 to 0x02: at page 3 relocation gives 0x00 + 3 = 0x03, while
// the assembler doubles 0x0300 and gives 0x06. The halved address gives 0x09 + 2 = 0x0B at page 2,
// where half of 0x0200 adds nothing to the low byte and the assembler keeps 0x09. The parity byte
// goes from 0x00 to 0x01 like a true high byte and shows itself only at further pages.
TEST(CheckCommand, ReportsEachFailureClassAtItsOffset)
{
    // Some rows show why the choice of pages matters. if_on_origin.a grows from 17 to 18 bytes at
    // 0x8000, so page 0x7F alone passes, while the default set, which has 0x80 too, fails. In
    // align_pad.a the aligned label lands on address 0x0200 from both build origins, so its offset
    // is 0x0200 from the first and 0x0100 from the second, and the program is 256 bytes shorter
    // there. Pages given out of order or twice, as in "3 0x02 2", are expected once each, in
    // order.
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
        // The ORG line the variants rewrite is one the assembler skips.
        {"conditional_org.a",
         "",
         check_failed,
         {"checking conditional_org.a: 22 bytes at origin 0x8000 as its labels show, 0 of them "
          "relocated; pages 0x02-0x03, 0x7F-0x80, 0xFF\n",
          "the origin does not move with the ORG line (line 5): label entry stays at 0x8000 at "
          "pages 0x01-0x03, 0x7F-0x80, 0xFF\n",
          "conditional_org.a does not relocate: its labels do not move with the origin of its ORG "
          "line\n"}},
        {"conditional_org.a",
         "--all-pages",
         check_failed,
         {"; pages 0x00-0xFF\n", "label entry stays at 0x8000 at pages 0x01-0xFF\n"}},
        {"disabled_org.a",
         "",
         check_failed,
         {"at origin 0x8000 as its labels show",
          "the origin does not move with the ORG line (line 4): label entry stays at 0x8000 at "
          "pages 0x01-0x03, 0x7F-0x80, 0xFF\n"}},
        {"disabled_org.a",
         "--all-pages",
         check_failed,
         {"(line 4): label entry stays at 0x8000 at pages 0x01-0xFF\n",
          "disabled_org.a does not relocate"}},
        // Its labels move, its bytes do not.
        {"position_independent.a",
         "",
         check_passed,
         {"checking position_independent.a: 23 bytes at origin 0x0000, 0 of them relocated",
          "position_independent.a relocates"}},
        {"position_independent.a",
         "--all-pages",
         check_passed,
         {"position_independent.a relocates"}},
    };
    for (const FixtureCase& c : cases) {
        const std::string where = std::string(c.file) + " " + c.arguments;
        // A fresh directory for each case, so that files one run leaves behind can't help or
        // disturb the next.
        TempDir dir;
        fs::copy_file(fixture(c.file), dir.path / c.file);
        const CommandResult result =
            run_check_in(dir.path, testing::shell_quote(c.file) + " " + c.arguments);
        EXPECT_EQ(result.status, c.status) << where << "\n" << result.output;
        for (const char* line : c.lines) {
            EXPECT_NE(result.output.find(line), std::string::npos)
                << where << ": no \"" << line << "\" in\n"
                << result.output;
        }
        // A mismatch is a finding of the report and not an error, so standard error stays empty
        // for failed checks as well.
        EXPECT_EQ(testing::read_text(dir.path / "stderr.txt"), "") << where;
        // The check's own files are gone; the source is left as it was.
        std::vector<std::string> left = {c.file, "stderr.txt"};
        // The file name may sort on either side of stderr.txt: align_pad.a before it,
        // word_times_two.a after it.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(testing::file_names(dir.path), left) << where;
        EXPECT_EQ(testing::read_file(dir.path / c.file), testing::read_file(fixture(c.file)));
    }
}

// Each example is checked at all the pages where it fits, so one that relocates only at the
// default pages fails here.
TEST(CheckCommand, ExamplesRelocateAtEveryPage)
{
    const std::vector<fs::path> sources = testing::example_sources();
    // With no examples found, the loop would pass without checking a thing.
    ASSERT_FALSE(sources.empty());
    for (const fs::path& source : sources) {
        TempDir dir;
        fs::copy_file(source, dir.path / source.filename());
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
    const char* source_name;
    const char* arguments;
    const char* message;  // expected on standard error
};

// The page row sits exactly at the edge: 32768 bytes from 0x8000 end at 0x10000, which still fits,
// while from page 0x81 they would end at 0x10100. The work file rows give the source the name of a
// file the check itself writes, and "./1.a" shows that another spelling of the path is recognised
// too. The failed assembly comes from an undefined symbol, and "''" hands over an empty argument.
TEST(CheckCommand, CouldNotRunGivesStatusTwoAndADiagnostic)
{
    const NotRunCase cases[] = {
        {"no source argument", nullptr, "", "", "vorska-check: no source given\n"},
        {"unknown option", nullptr, "", "--frobnicate x.a", "unknown option '--frobnicate'"},
        {"missing source", nullptr, "", "missing.a",
         "vorska-check: missing.a: cannot open: No such file"},
        {"empty source name", nullptr, "", "''",
         "vorska-check: the file name of the source is empty\n"},
        {"assembly fails", "\tORG #8000\n\tld a,nowhere\n", "bad.a", "bad.a",
         "vorska-check: the assembler wrote no image of 1.a or 2.a\n"},
        {"no ORG line", "\tld a,1\n\tret\n", "plain.a", "plain.a",
         "vorska-check: plain.a: no line has ORG as its first word followed by a blank or a tab"},
        {"page beyond the address space", "\tORG #8000\n\tds #8000\n", "big.a", "big.a 0x81",
         "vorska-check: page 0x81: the program, 32768 bytes, does not fit below 0x10000 there; "
         "the highest page is 0x80\n"},
        {"source is a work file", "\tORG #8000\n\tret\n", "2.lst", "2.lst",
         "vorska-check: 2.lst is one of the check's work files"},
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
        // No part of a report may come out when the check can't run.
        EXPECT_EQ(result.output, "") << c.name;
        const std::string diagnostics = testing::read_text(dir.path / "stderr.txt");
        EXPECT_NE(diagnostics.find(c.message), std::string::npos) << c.name << ":\n" << diagnostics;
        std::vector<std::string> left = {"stderr.txt"};
        if (c.source_text != nullptr) {
            left.push_back(c.source_name);
            // This matters most for the rows whose source is called 2.lst or 1.a: going on would
            // write over it or delete it.
            EXPECT_EQ(testing::read_text(dir.path / c.source_name), c.source_text) << c.name;
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(testing::file_names(dir.path), left) << c.name;
    }
}

TEST(CheckCommand, HelpAndVersion)
{
    TempDir dir;
    // The directory holds no source: both options must do without one.
    CommandResult result = run_check_in(dir.path, "--version");
    EXPECT_EQ(result.status, check_passed);
    EXPECT_EQ(result.output, std::string("vorska-check ") + VORSKA_VERSION + "\n");
    result = run_check_in(dir.path, "--help");
    EXPECT_EQ(result.status, check_passed);
    // rfind with position 0 can only match at the very start, so this tests for a prefix.
    EXPECT_EQ(result.output.rfind("Usage: vorska-check [OPTION]... SOURCE.A [PAGE]...\n", 0), 0U)
        << result.output;
    EXPECT_NE(result.output.find("--all-pages"), std::string::npos);
    EXPECT_EQ(testing::read_text(dir.path / "stderr.txt"), "");
}

// /dev/full fails each write with "No space left on device". Output this short can stay in the
// buffer until the end, so the failure may come to light only at the flush that ends the command.
TEST(CheckCommand, ReportThatCannotBeWrittenIsAnError)
{
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full on this system";
    }
    TempDir dir;
    fs::copy_file(fixture("relocatable.a"), dir.path / "relocatable.a");
    fs::copy_file(fixture("word_times_two.a"), dir.path / "word_times_two.a");
    // One source passes and one fails: the lost report must turn both into status 2, and the same
    // goes for help and version.
    for (const char* arguments : {"relocatable.a", "word_times_two.a", "--help", "--version"}) {
        const CommandResult result = run_check_in(dir.path, std::string(arguments) + " >/dev/full");
        EXPECT_EQ(result.status, check_not_run) << arguments;
        EXPECT_EQ(testing::read_text(dir.path / "stderr.txt"),
                  "vorska-check: cannot write the report: No space left on device\n")
            << arguments;
    }
    // The work files go even when the report is lost.
    EXPECT_EQ(testing::file_names(dir.path),
              (std::vector<std::string>{"relocatable.a", "stderr.txt", "word_times_two.a"}));
}

// A program without the reserved prefix relocates byte for byte from offset
// 10 on, but its first bytes go under the module header: the report says so
// and names the prefix, with vorska's words.
TEST(CheckCommand, CodeUnderTheHeaderIsTold)
{
    TempDir dir;
    // Three bytes of ld hl and one of ret. The high byte of `bare` is at offset 2, below offset
    // 10, so the first line counts 0 relocated bytes while the warning counts 1. At origin 0x0000
    // that byte is zero, which leaves the ret at offset 3 as the one nonzero byte of 2 to 9.
    testing::write_text(dir.path / "bare.a", "\tORG\t#8000\nbare:\tld hl,bare\n\tret\n");
    const CommandResult result = run_check_in(dir.path, "bare.a");
    // The whole output is compared, so that a line too many or in the wrong place fails.
    EXPECT_EQ(result.output,
              "checking bare.a: 4 bytes at origin 0x0000, 0 of them relocated; pages 0x02-0x03, "
              "0x7F-0x80, 0xFF\n"
              "warning: code lies under the module header (bytes 0 to 9, which the module does "
              "not keep): 1 byte of 2 to 9 not zero, 1 relocated byte; start the source with the "
              "16-byte reserved prefix, a jr over a ds 14\n"
              "bare.a relocates: every checked page matches the assembler\n");
}

TEST(CheckCommand, ModuleOverTheSizeLimitIsAFinding)
{
    // 14337 bytes of code take 57 pages: a 16416-byte module, which vorska
    // refuses however well the source relocates.
    TempDir dir;
    // 2 bytes of jr, 14 reserved, 1 of ret and 14320 more make 14337, or 0x3801. The highest page
    // is therefore 0xC7: 0xC700 + 0x3801 = 0xFF01 fits below 0x10000, and 0xC800 + 0x3801 =
    // 0x10001 does not.
    testing::write_text(dir.path / "big.a",
                        "\tORG\t#8000\nstart:\tjr go\n\tds 14\ngo:\tret\n\tds 14320\n");
    CommandResult result = run_check_in(dir.path, "big.a");
    EXPECT_EQ(result.status, check_failed) << result.output;
    EXPECT_NE(result.output.find("checking big.a: 14337 bytes at origin 0x0000, 0 of them "
                                 "relocated; pages 0x02-0x03, 0x7F-0x80, 0xC7\n"
                                 "the module file is 16416 bytes, more than the 16384 bytes "
                                 "vorska writes: vorska stops at the size limit\n"
                                 "big.a relocates at every checked page, but vorska refuses its "
                                 "module as too large\n"),
              std::string::npos)
        << result.output;

    // One byte less fits.
    testing::write_text(dir.path / "big.a", "\tORG\t#8000\nstart:\tld hl,start\n\tds 14333\n");
    // 3 bytes of ld hl and 14333 more are 14336, exactly 56 pages of 256 bytes. Checking one page
    // is enough, as the size of the module does not depend on it.
    result = run_check_in(dir.path, "big.a 2");
    EXPECT_EQ(result.status, check_passed) << result.output;
    EXPECT_EQ(result.output.find("size limit"), std::string::npos) << result.output;
}

TEST(CheckCommand, LargeSourceIsNotHeldInMemory)
{
    // 48 MB of comment after the ORG line; a stand-in assembler writes a
    // small image, so that the largest process of the run is the check
    // itself, whose variant writer goes through the source in chunks.
    TempDir dir;
    {
        std::FILE* source = std::fopen((dir.path / "long.a").c_str(), "wb");
        ASSERT_NE(source, nullptr);
        std::fputs("\tORG\t#8000\n", source);
        // 2 + 1021 + 1 characters make a line of 1024 bytes, and 48 * 1024 such lines make the 48
        // MB.
        const std::string comment = "; " + std::string(1021, 'x') + "\n";
        for (int i = 0; i < 48 * 1024; ++i) {
            ASSERT_GE(std::fputs(comment.c_str(), source), 0);
        }
        ASSERT_EQ(std::fclose(source), 0);
    }
    // The script gives the same three bytes for each origin, while its label takes the first #
    // number of the variant and so moves with it: to the check this is a program whose bytes don't
    // depend on the origin. `${1%.a}` turns 1.a into 1, and so gives 1.bin and 1.lst. grep stops
    // at the first match and does not go on through the comments.
    fs::create_directories(dir.path / "bin");
    // Its symbol table has one label at the origin of the ORG line.
    testing::write_script(
        dir.path / "bin", "zmac",
        "printf '\\001\\002\\003' > \"${1%.a}.bin\"\n"
        "echo \"entry EQU $(grep -m 1 -o '#[0-9A-F]*' \"$1\")\" > \"${1%.a}.lst\"\n");
    // GNU time gives the largest resident size of the check and of the
    // processes it waited for.
    const CommandResult result = testing::run_in(
        dir.path, "/usr/bin/time -f %M -o rss.txt " + check_command("long.a 0 1") + " 2>stderr.txt",
        (dir.path / "bin").string());
    EXPECT_EQ(result.status, check_passed) << result.output;
    const std::string kilobytes = testing::read_text(dir.path / "rss.txt");
    // std::stol throws on an empty string, so the test stops here if the time command wrote
    // nothing.
    ASSERT_FALSE(kilobytes.empty());
    // Less than the 48 MB of the source: a check that held it whole would go over.
    constexpr long most_kilobytes = 40 * 1024;
    EXPECT_LT(std::stol(kilobytes), most_kilobytes) << "largest resident size, in kilobytes";
}

TEST(CheckCommand, IncludedFilesAreFoundBesideTheSource)
{
    TempDir dir;
    fs::create_directories(dir.path / "src");
    // The check runs one directory above the source, so data.a is not in the current directory,
    // where the variants are assembled. The include is found only because the assembler is told
    // the directory of the source.
    testing::write_text(dir.path / "src" / "main.a",
                        "\tORG\t#8000\n\tds 16\nstart:\n\tINCLUDE \"data.a\"\n\tret\n");
    testing::write_text(dir.path / "src" / "data.a", "\tld hl,start\n");
    const CommandResult result = run_check_in(dir.path, "src/main.a 2");
    EXPECT_EQ(result.status, check_passed) << result.output;
    // 16 reserved bytes, 3 of ld hl and 1 of ret make 20. The address of `start` has its high byte
    // at offset 18, past the module header, so 1 byte is relocated.
    EXPECT_NE(result.output.find("checking src/main.a: 20 bytes at origin 0x0000, 1 of them "
                                 "relocated; pages 0x02\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(testing::read_text(dir.path / "stderr.txt"), "");
    EXPECT_EQ(testing::file_names(dir.path), (std::vector<std::string>{"src", "stderr.txt"}));
}

// The command in process: status, standard output and standard error of
// run_vorska_check with `args` after the program name.
// vorska-check run in this process on `args`.
testing::InProcessRun run_in_process(const std::vector<std::string>& args, std::FILE* out = nullptr)
{
    // With `out` null the output is collected in the result; a stream given here takes it instead.
    return testing::run_in_process(run_vorska_check, check_program_name, args, out);
}

// In a word of short options the first unknown letter is the one named, so -xa and -ax both report
// -x. Two numbers lie just past a limit: 0x100 is 256, one more than the highest page, and 257 is
// one more than the highest job count. 4294967298 is 2^32 + 2 and would turn into page 2 if it
// were cut to 32 bits. -j and --jobs without a number share one message, which names both.
TEST(CheckCommandLine, EveryUsageErrorHasItsMessageAndTheHelpHint)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no source given"},
        {{"--all-pages"}, "no source given"},
        {{"-a"}, "no source given"},
        {{"--bogus", "f.a"}, "unknown option '--bogus'"},
        {{"--bogus=1", "f.a"}, "unknown option '--bogus=1'"},
        {{"-x", "f.a"}, "unknown option '-x'"},
        {{"-xa", "f.a"}, "unknown option '-x'"},
        {{"-ax", "f.a"}, "unknown option '-x'"},
        {{"--all-pages", "-xa", "f.a"}, "unknown option '-x'"},
        {{"--all-pages=1", "f.a"}, "option '--all-pages' takes no argument"},
        {{"f.a", "300"},
         "page '300' is not a number from 0 to 255, decimal or hexadecimal after 0x, # or $"},
        {{"f.a", "two"},
         "page 'two' is not a number from 0 to 255, decimal or hexadecimal after 0x, # or $"},
        {{"f.a", "2", "0x100"},
         "page '0x100' is not a number from 0 to 255, decimal or hexadecimal after 0x, # or $"},
        {{"f.a", "4294967298"},
         "page '4294967298' is not a number from 0 to 255, decimal or hexadecimal after 0x, # or "
         "$"},
        {{"f.a", ""},
         "page '' is not a number from 0 to 255, decimal or hexadecimal after 0x, # or $"},
        {{"--all-pages", "f.a", "2"}, "--all-pages and PAGE arguments exclude each other"},
        {{"-j", "0", "f.a"}, "jobs '0' is not a number from 1 to 256"},
        {{"--jobs=257", "f.a"}, "jobs '257' is not a number from 1 to 256"},
        {{"-jx", "f.a"}, "jobs 'x' is not a number from 1 to 256"},
        {{"--jobs", "", "f.a"}, "jobs '' is not a number from 1 to 256"},
        {{"f.a", "-j"}, "option '-j' (--jobs) needs a number"},
        {{"f.a", "--jobs"}, "option '-j' (--jobs) needs a number"},
    };
    for (const auto& c : cases) {
        const testing::InProcessRun result = run_in_process(c.args);
        const std::string where = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(result.status, check_not_run) << where;
        EXPECT_EQ(result.out, "") << where;
        // Compared whole, so one error gives one message and one hint, with nothing from
        // getopt_long itself.
        EXPECT_EQ(result.err, std::string("vorska-check: ") + c.message +
                                  "\nTry 'vorska-check --help' for more information.\n")
            << where;
    }
}

TEST(CheckCommandLine, HelpAndVersionGoToTheOutputStream)
{
    testing::InProcessRun result = run_in_process({"--help"});
    EXPECT_EQ(result.status, check_passed);
    EXPECT_EQ(result.out.rfind("Usage: vorska-check [OPTION]... SOURCE.A [PAGE]...\n", 0), 0U);
    EXPECT_EQ(result.err, "");
    result = run_in_process({"-V"});
    EXPECT_EQ(result.status, check_passed);
    EXPECT_EQ(result.out, std::string("vorska-check ") + VORSKA_VERSION + "\n");
    EXPECT_EQ(result.err, "");
}

// The check itself in process: the report on the stream it is given, and a
// stream that can't take it.
TEST(CheckInProcess, ReportGoesToTheGivenStream)
{
    TempDir dir;
    fs::copy_file(fixture("word_times_two.a"), dir.path / "word_times_two.a");
    // The check works in the current directory of the process. Declared after `dir`, this object
    // is destroyed before it.
    testing::ScopedCurrentDir in(dir.path);
    const testing::ToolsOnPath tools;
    const testing::InProcessRun result = run_in_process({"word_times_two.a", "3"});
    // Null where the system has no /dev/full; full_status then stays -1, which is no status of the
    // command, and the tests on it are skipped below.
    std::FILE* full = std::fopen("/dev/full", "w");
    int full_status = -1;
    std::string full_err;
    if (full != nullptr) {
        const testing::InProcessRun on_full = run_in_process({"word_times_two.a"}, full);
        std::fclose(full);
        full_status = on_full.status;
        full_err = on_full.err;
    }

    EXPECT_EQ(result.status, check_failed);
    EXPECT_NE(result.out.find("  at page 0x03 (origin 0x0300) relocation gives 0x03, the "
                              "assembler 0x06\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "");
    if (full_status != -1) {
        EXPECT_EQ(full_status, check_not_run);
        EXPECT_EQ(full_err, "vorska-check: cannot write the report: No space left on device\n");
    }
    // Both runs have removed their files, the one with the lost report too.
    EXPECT_EQ(testing::file_names(dir.path), std::vector<std::string>{"word_times_two.a"});
}

}  // namespace
}  // namespace vorska
