/*
 * Tests the runner from reading the source to clearing up, in temporary directories. Two tests
 * call copy_source and run_check in this process; the others start the command through the shell
 * and compare its status, its output and the files left behind. Run tags differ from run to run,
 * so texts that may name page files go through without_run_tags before they are compared. A
 * stderr.txt written by a test lies in the checked directory too, so it is either removed before
 * the listing or expected in it.
 */
#include "driver/check/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/check/command.h"
#include "driver/check/page_runner.h"
#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::TempDir;

// ---------------------------------------------------------------------------
// Reading the source once

TEST(CheckSource, IsCopiedOnceUpToItsEndOrTheLimit)
{
    TempDir dir;
    testing::write_text(dir.path / "ten.a", "0123456789");
    testing::write_text(dir.path / "empty.a", "");
    fs::create_directory(dir.path / "folder.a");
    const std::string ten = (dir.path / "ten.a").string();
    const std::string copy = (dir.path / "copy.src").string();
    // The sources fail at different steps. A missing file fails at open, before a copy exists. A
    // directory can be opened for reading and fails only at the first read, when the copy is
    // already there and has to be removed. /dev/zero and /dev/full give zeros without end, so only
    // the limit stops them.
    const struct {
        std::string path;
        // The limit itself is still allowed: ten bytes pass with 10 and fail with 9.
        std::size_t limit;
        bool ok;
        std::string content;
        std::string error;
    } cases[] = {
        {ten, 100, true, "0123456789", ""},
        {ten, 10, true, "0123456789", ""},
        {ten, 9, false, "", ten + " is longer than 9 bytes"},
        {(dir.path / "empty.a").string(), 10, true, "", ""},
        {"/dev/zero", 1000, false, "", "/dev/zero is longer than 1000 bytes"},
        {(dir.path / "missing.a").string(), 10, false, "",
         (dir.path / "missing.a").string() + ": cannot open: No such file or directory"},
        {(dir.path / "folder.a").string(), 10, false, "",
         (dir.path / "folder.a").string() + ": cannot read: Is a directory"},
        {"/dev/full", 10, false, "", "/dev/full is longer than 10 bytes"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(copy_source(c.path, c.limit, copy, error), c.ok) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        // A failed copy must leave no file, not even a partial one.
        EXPECT_EQ(fs::exists(copy), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(testing::read_text(copy), c.content) << c.path;
            // The copy is created exclusively, so one left here would make the next case fail with
            // "File exists".
            fs::remove(copy);
        }
    }
    // A file of that name is never written over, and stays.
    testing::write_text(copy, "someone's");
    // Here creating the copy fails, and copy_source returns before the clean-up that removes a
    // partial copy. That clean-up would delete the other file.
    std::string error;
    EXPECT_FALSE(copy_source(ten, 100, copy, error));
    EXPECT_EQ(error, "cannot create " + copy + ": File exists");
    EXPECT_EQ(testing::read_text(copy), "someone's");
}

// Runs the shell line `line` in `dir`, with the front end on PATH and CHECK
// standing for the command; a check or a writer that hangs is stopped after
// 60 seconds.
CommandResult run_check_line(const fs::path& dir, std::string line)
{
    const std::string check =
        "timeout 60 " + testing::shell_quote(testing::check_binary().string());
    // Only the first CHECK is replaced, and the line must contain one: without it find gives npos
    // and replace throws.
    line.replace(line.find("CHECK"), 5, check);
    // PATH is set inside the parentheses ahead of the whole line, so it holds for background
    // writers and both sides of a pipe as well as for the check.
    return testing::run_in(dir, "(PATH=" + testing::shell_quote(testing::tools_dir().string()) +
                                    ":\"$PATH\"; export PATH; " + line + ")");
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so `to` may contain `from`: "a" to "aa" turns
    // "aba" into "aabaa" and ends. `from` must not be empty, as an empty string is found at every
    // step and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(CheckSource, PipesAndFifosAreReadOnceLikeAFile)
{
    const fs::path hello = testing::source_dir() / "examples" / "hello" / "hello.a";
    TempDir dir;
    fs::copy_file(hello, dir.path / "hello.a");
    // The run on the regular file is the reference: the other ways to feed the same text must give
    // this output, but for the name of the source.
    const CommandResult from_file = run_check_line(dir.path, "CHECK hello.a 2>&1");
    ASSERT_EQ(from_file.status, check_passed) << from_file.output;
    // The FIFO is made once and serves both FIFO cases, which is why it is among the files
    // expected after every case.
    ASSERT_EQ(::mkfifo((dir.path / "fifo.a").c_str(), 0600), 0);
    const struct {
        const char* name;
        // Opening a FIFO to write waits for a reader, so the writer has its own timeout in case
        // the check ends without opening it. In the split case head gives bytes 1 to 300 and tail,
        // which counts from 1, goes on at byte 301, so no byte is lost or doubled.
        const char* line;
        const char* shown_as;
    } cases[] = {
        {"pipe", "cat hello.a | CHECK /dev/stdin 2>&1", "/dev/stdin"},
        {"FIFO", "timeout 60 sh -c 'cat hello.a >fifo.a' & CHECK fifo.a 2>&1", "fifo.a"},
        // The writer pauses halfway: the check reads on to the end.
        {"FIFO written in two parts",
         "timeout 60 sh -c '(head -c 300 hello.a; sleep 0.3; tail -c +301 hello.a) >fifo.a' & "
         "CHECK fifo.a 2>&1",
         "fifo.a"},
    };
    for (const auto& c : cases) {
        const CommandResult result = run_check_line(dir.path, c.line);
        EXPECT_EQ(result.status, check_passed) << c.name << "\n" << result.output;
        EXPECT_EQ(result.output, replace_all(from_file.output, "hello.a", c.shown_as)) << c.name;
        // Neither the private copy of the source nor a work file may remain.
        std::vector<std::string> left = {"fifo.a", "hello.a"};
        EXPECT_EQ(testing::file_names(dir.path), left) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Pages assembled several at once

// `text` with every run tag in a page file name replaced by TAG.
std::string without_run_tags(std::string text)
{
    // The hyphen at the end keeps the program's own message prefix "vorska-check: " out of the
    // search.
    const std::string prefix = "vorska-check-";
    for (std::size_t at = text.find(prefix); at != std::string::npos;
         at = text.find(prefix, at + prefix.size())) {
        std::size_t end = at + prefix.size();
        // The tag ends at the first character that is no letter or digit, so
        // vorska-check-Tq7x0Kz2-80.a becomes vorska-check-TAG-80.a and the page stays visible. The
        // cast is needed because isalnum is undefined for a negative char.
        while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end])) != 0) {
            ++end;
        }
        text.replace(at + prefix.size(), end - at - prefix.size(), "TAG");
    }
    return text;
}

// `result.output` holds standard output alone, since standard error goes to a file and from there
// into `errors`. All of it is read before the temporary directory goes away with check_fresh.
struct CheckRun {
    CommandResult result;
    std::string errors;
    std::vector<std::string> left;  // the files in the directory afterwards
};

// Checks the source `name` (written from `text`) in a fresh directory with
// `options` before it and `pages` after it, standard error apart.
CheckRun check_fresh(const std::string& name, const std::string& text, const std::string& options,
                     const std::string& pages)
{
    TempDir dir;
    testing::write_text(dir.path / name, text);
    CheckRun run;
    run.result =
        run_check_line(dir.path, "CHECK " + options + " " + name + " " + pages + " 2>stderr.txt");
    run.errors = without_run_tags(testing::read_text(dir.path / "stderr.txt"));
    // Removed before the listing, so that a run that clears up leaves just its source in `left`.
    fs::remove(dir.path / "stderr.txt");
    run.left = testing::file_names(dir.path);
    return run;
}

// Assembles at the build origins, fails from origin 0x8000 up.
constexpr const char* fails_high =
    "\tORG #8000\n"
    "entry:\tjr start\n"
    "\tds 14\n"
    "start:\tld hl,entry\n"
    "\tIF $ >= #8000\n"
    "\tld a,nowhere\n"
    "\tENDIF\n"
    "\tret\n";

// Assemblers that run at once may end in any order, but their results are taken in page order and
// each page's messages are kept in a file of its own. The report and the messages must therefore
// equal those of a run with one job.
TEST(CheckJobs, TheReportIsTheSameWhateverTheNumberOfJobs)
{
    // More pages than jobs, on both sides of 0x8000.
    const char* many_pages = "0 1 2 3 4 5 6 7 0x7E 0x7F 0x80 0x81 0x82 0xFD 0xFE 0xFF";
    const auto fixture_text = [](const char* name) {
        return testing::read_text(testing::source_dir() / "tests" / "data" / "check" / name);
    };
    // Empty `pages` means the default set. In fails_high.a the IF stands 19 bytes after the
    // origin: at page 0x7F `$` is 0x7F13 and the source assembles, at page 0x80 it is 0x8013 and
    // the undefined symbol stops it. Both page lists reach 0x80, so both runs end as
    // check_not_run.
    const struct {
        std::string name;
        std::string text;
        std::string pages;
        int status;
    } cases[] = {
        {"relocatable.a", fixture_text("relocatable.a"), "", check_passed},
        {"page_parity.a", fixture_text("page_parity.a"), many_pages, check_failed},
        {"conditional_org.a", fixture_text("conditional_org.a"), "", check_failed},
        {"fails_high.a", fails_high, "", check_not_run},
        {"fails_high.a", fails_high, many_pages, check_not_run},
    };
    for (const auto& c : cases) {
        const std::string where = c.name + (" " + c.pages);
        const CheckRun serial = check_fresh(c.name, c.text, "-j 1", c.pages);
        EXPECT_EQ(serial.result.status, c.status) << where << "\n" << serial.errors;
        // The empty string gives no -j, so the number of jobs follows the processors available.
        for (const char* jobs : {"-j 4", ""}) {
            const CheckRun parallel = check_fresh(c.name, c.text, jobs, c.pages);
            EXPECT_EQ(parallel.result.status, serial.result.status) << where << " " << jobs;
            EXPECT_EQ(parallel.result.output, serial.result.output) << where << " " << jobs;
            EXPECT_EQ(parallel.errors, serial.errors) << where << " " << jobs;
            EXPECT_EQ(parallel.left, std::vector<std::string>{c.name}) << where << " " << jobs;
        }
    }
}

// Pages above 0x80 fail as well, and with eight jobs some may have been started by the time page
// 0x80 is found to have no image. They have to be discarded with their messages and files.
TEST(CheckJobs, TheFirstFailingPageStopsTheCheckWithItsAssemblerMessages)
{
    for (const char* arguments : {"-j 1", "-j 8", "-j 8 --all-pages"}) {
        TempDir dir;
        testing::write_text(dir.path / "fails_high.a", fails_high);
        const CommandResult result = run_check_line(
            dir.path, std::string("CHECK ") + arguments + " fails_high.a 2>stderr.txt");
        EXPECT_EQ(result.status, check_not_run) << arguments;
        // check_source returns before it formats a report when a page has no image, so not even
        // the pages that matched are reported.
        EXPECT_EQ(result.output, "") << arguments;
        // The messages of page 0x80, the first that fails, and no other's.
        const std::string errors = without_run_tags(testing::read_text(dir.path / "stderr.txt"));
        EXPECT_EQ(errors,
                  "ERROR on line 6 of file vorska-check-TAG-80.a\n"
                  "ERROR: Symbol 'nowhere' is undefined\n"
                  "vorska-check: the assembler wrote no image at origin 0x8000 "
                  "(vorska-check-TAG-80.bin)\n")
            << arguments;
        // Every assembler had ended and every work file is gone: no process
        // is left to write one again.
        const std::vector<std::string> left = {"fails_high.a", "stderr.txt"};
        EXPECT_EQ(testing::file_names(dir.path), left) << arguments;
        EXPECT_EQ(testing::processes_working_in(dir.path), std::vector<pid_t>{}) << arguments;
    }
}

TEST(CheckJobs, UserFilesWithThePageNamesOfEarlierVersionsStayUntouched)
{
    TempDir dir;
    fs::copy_file(testing::source_dir() / "tests" / "data" / "check" / "relocatable.a",
                  dir.path / "relocatable.a");
    // Page 3 is in the default set, so files named after the page number alone would collide with
    // these. The run's own names carry a prefix and the run tag.
    for (const char* name : {"3.a", "3.bin", "3.lst"}) {
        testing::write_text(dir.path / name, std::string("a user's ") + name);
    }
    const CommandResult result = run_check_line(dir.path, "CHECK relocatable.a 2>&1");
    EXPECT_EQ(result.status, check_passed) << result.output;
    for (const char* name : {"3.a", "3.bin", "3.lst"}) {
        EXPECT_EQ(testing::read_text(dir.path / name), std::string("a user's ") + name);
    }
    const std::vector<std::string> left = {"3.a", "3.bin", "3.lst", "relocatable.a"};
    EXPECT_EQ(testing::file_names(dir.path), left);
}

// Puts the front end first on PATH for the object's lifetime.
struct FrontEndOnPath {
    // The value is copied into a string, because setenv may invalidate the pointer getenv gave. An
    // unset PATH is treated as empty.
    FrontEndOnPath() : previous(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "")
    {
        ::setenv("PATH", (testing::tools_dir().string() + ":" + previous).c_str(), 1);
    }
    ~FrontEndOnPath() { ::setenv("PATH", previous.c_str(), 1); }
    // A copy would set PATH back a second time when it is destroyed.
    FrontEndOnPath(const FrontEndOnPath&) = delete;
    FrontEndOnPath& operator=(const FrontEndOnPath&) = delete;
    std::string previous;
};

TEST(CheckJobs, AFileWithAPageFileNameIsNeverWrittenOverNorRemoved)
{
    TempDir dir;
    // run_check works in the current directory, so this process has to move there. Declared after
    // `dir`, it is destroyed first, and the process has left the directory before that is removed.
    testing::ScopedCurrentDir here(dir.path);
    FrontEndOnPath front_end;
    fs::copy_file(testing::source_dir() / "tests" / "data" / "check" / "relocatable.a",
                  dir.path / "relocatable.a");
    // A user's file that has the name a page of this run would have.
    constexpr const char* tag = "Tq7x0Kz2";
    // A tag given to run_check is used as it stands, which makes the page names known in advance.
    // Page 0x7F is in the default set but not its first page, so files of earlier pages may exist
    // when the run stops, and they must go too.
    const PageFiles files = page_files(tag, 0x7F);
    // One name is taken at a time, as each of the four must stop the page by itself. start_page
    // looks at all four before it claims any, so the file in the way is never listed for removal.
    for (const std::string* name :
         {&files.variant, &files.image, &files.symbols, &files.messages}) {
        testing::write_text(dir.path / *name, "kept");
        CheckOptions options;
        options.source_path = "relocatable.a";
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        ASSERT_NE(out, nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(run_check(options, out, err, tag), CheckOutcome::not_run) << *name;
        // The stream was last written to, and C requires a reposition before it is read.
        std::rewind(err);
        // Zeroed and read one byte short of its size, so the text always ends in a null.
        char text[512] = {};
        EXPECT_GT(std::fread(text, 1, sizeof text - 1, err), 0U);
        std::fclose(out);
        std::fclose(err);
        EXPECT_EQ(std::string(text), "vorska-check: " + *name +
                                         " is in the way: it is no file of this check; remove "
                                         "it if no other check is running\n");
        EXPECT_EQ(testing::read_text(dir.path / *name), "kept") << *name;
        const std::vector<std::string> left = {"relocatable.a", *name};
        EXPECT_EQ(testing::file_names(dir.path), left) << *name;
        // Otherwise this file would still be in the way when the next name is tried.
        fs::remove(dir.path / *name);
    }
}

// ---------------------------------------------------------------------------
// What the proof that the origin moved needs

TEST(CheckProof, WithoutALabelOrASymbolTableNothingIsProved)
{
    // A stand-in for an assembler that writes no symbol table: the real one
    // always does.  Its image is the same at every origin.
    TempDir bin;
    // The script writes the same three bytes whatever the source says, into its argument's name
    // with .a replaced by .bin, which is where the check looks for the image of a page. It writes
    // no symbol table and no messages.
    testing::write_script(bin.path, "zmac", "printf '\\076\\005\\311' > \"${1%.a}.bin\"\n");
    // In the second case both names are constants, one written with a colon like a label. A
    // constant keeps its value at every origin, so it can't show that the origin moved.
    const struct {
        const char* name;
        const char* source;
        std::string path_prefix;
        int status;
        const char* line;
    } cases[] = {
        {"no label", "\tORG #8000\n\tld a,5\n\tret\n", "", check_not_run,
         "the program has no label: the check cannot prove that the origin moved\n"},
        {"constants only", "count EQU 5\nlimit: equ 9\n\tORG #8000\n\tld a,count\n\tret\n", "",
         check_not_run, "the program has no label: the check cannot prove that the origin moved\n"},
        {"no symbol table", "\tORG #8000\nentry:\tld a,5\n\tret\n", bin.path.string(),
         check_not_run,
         "the assembler left no symbol table for pages 0x01-0x03, 0x7F-0x80, 0xFF: the check "
         "cannot prove that the origin moved\n"},
        // One label is enough when it moves.
        {"one label", "\tORG #8000\nentry:\tld a,5\n\tret\n", "", check_passed,
         "f.a relocates: every checked page matches the assembler\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        testing::write_text(dir.path / "f.a", c.source);
        std::string prefix = testing::tools_dir().string();
        if (!c.path_prefix.empty()) {
            // The script's directory takes the place of the front end's, so the script is the
            // assembler that runs. This choice is why the test calls run_in itself and not
            // run_check_line, which always uses the front end.
            prefix = c.path_prefix;
        }
        const CommandResult result = testing::run_in(
            dir.path, testing::shell_quote(testing::check_binary().string()) + " f.a 2>stderr.txt",
            prefix);
        EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.output;
        // Unlike a run stopped by a missing image, a run without proof still prints its report:
        // check_source writes it first and only then lets origin_proved choose between
        // check_passed and check_not_run.
        EXPECT_NE(result.output.find(c.line), std::string::npos) << c.name << "\n" << result.output;
        if (c.status != check_passed) {
            EXPECT_NE(result.output.find("f.a is not proved to relocate: every checked page "
                                         "matches the assembler, but the origin is not shown to "
                                         "move\n"),
                      std::string::npos)
                << c.name << "\n"
                << result.output;
        }
        // A missing proof is a result and belongs in the report, so standard error stays empty
        // even when the status is check_not_run.
        EXPECT_EQ(testing::read_text(dir.path / "stderr.txt"), "") << c.name;
    }
}

}  // namespace
}  // namespace vorska
