#include "driver/examine/examine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/examine/cpm_forms.h"
#include "test_support.h"
#include "z80/loader_fixture.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::golden_path;

fs::path examine_binary()
{
    return VORSKA_EXAMINE_BINARY;
}

// run_examine on `words` in this process, its streams captured.
testing::InProcessRun examine(std::vector<std::string> words, bool terminal = false)
{
    return testing::run_in_process(
        [terminal](int argc, char** argv, std::FILE* out, std::FILE* err) {
            return run_examine(argc, argv, out, err, terminal);
        },
        examine_program_name, std::move(words));
}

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
        {{"--map", "--json", "m.dll"}, "give only one of --map, --json, --unpack, --relocate, --com, --prl and --rsx"},
        {{"--unpack", "m.dll"}, "--unpack, --relocate, --com, --prl and --rsx need -o OUT"},
        {{"-r", "1", "-o", "", "m.dll"}, "--unpack, --relocate, --com, --prl and --rsx need -o OUT"},
        {{"-o", "out", "m.dll"}, "-o OUT goes with --unpack, --relocate, --com, --prl or --rsx"},
        {{"--bogus", "m.dll"}, "unknown option '--bogus'"},
        {{"-x", "m.dll"}, "unknown option '-x'"},
        {{"-mx", "m.dll"}, "unknown option '-x'"},
        {{"--map=1", "m.dll"}, "option '--map' takes no argument"},
        {{"m.dll", "--relocate"}, "option '--relocate' needs an argument"},
        {{"-r", "300", "-o", "out", "m.dll"},
         "invalid page '300': give 0 to 255, decimal or hexadecimal after 0x, # or $"},
    };
    for (const auto& [words, message] : cases) {
        const testing::InProcessRun outcome = examine(words);
        EXPECT_EQ(outcome.status, examine_usage_error) << message;
        EXPECT_EQ(outcome.err, "vorska-examine: " + message +
                                   "\nTry 'vorska-examine --help' for more information.\n");
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(ExamineCommandLine, HelpAndVersion)
{
    const testing::InProcessRun help = examine({"--help"});
    EXPECT_EQ(help.status, examine_sound);
    EXPECT_EQ(help.out.rfind("Usage: vorska-examine [OPTION]... FILE\n", 0), 0U);
    for (const char* option : {"--map", "--json", "--unpack", "--relocate=PAGE", "--output=OUT"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const testing::InProcessRun version = examine({"-V"});
    EXPECT_EQ(version.status, examine_sound);
    EXPECT_EQ(version.out, std::string("vorska-examine ") + VORSKA_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

// ---- Reports ---------------------------------------------------------------

TEST(ExamineReport, SoundPackedModule)
{
    const std::string file = golden_path("three_addresses_packed.dll").string();
    const testing::InProcessRun outcome = examine({file});
    EXPECT_EQ(outcome.status, examine_sound);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, file +
                               ": sound module, packed\n"
                               "form        packed, 35 bytes in the file\n"
                               "magic       4C 30\n"
                               "file_size   35 (0x0023)\n"
                               "code_size   256 (0x0100), 1 page\n"
                               "bmap_size   32 (0x0020)\n"
                               "checksum    0x028C stored, 0x028C computed\n"
                               "unpacked    288 bytes\n"
                               "relocated   3 bytes at offsets\n"
                               "            0014 0017 001B\n");
}

TEST(ExamineReport, DamagedModuleExitsWithOneAndSaysWhere)
{
    TempDir dir;
    Bytes module = testing::read_file(golden_path("three_addresses.dll"));
    module[300 - 100] = 0x07;  // a code byte in the zero fill: the sum no longer holds
    const fs::path file = dir.path / "bad.dll";
    testing::write_file(file, module);
    const testing::InProcessRun outcome = examine({file.string()});
    EXPECT_EQ(outcome.status, examine_damaged);
    EXPECT_EQ(outcome.err, "vorska-examine: " + file.string() +
                               ": offset 8: checksum is 0x028C, the bytes from offset 16 on sum to "
                               "0x0293\n");
    EXPECT_EQ(outcome.out.rfind(file.string() + ": damaged module: offset 8: checksum is", 0), 0U);
    EXPECT_NE(outcome.out.find("checksum    0x028C stored, 0x0293 computed\n"), std::string::npos);

    const testing::InProcessRun missing = examine({(dir.path / "none.dll").string()});
    EXPECT_EQ(missing.status, examine_damaged);
    EXPECT_EQ(missing.err, "vorska-examine: " + (dir.path / "none.dll").string() +
                               ": cannot read: No such file or directory\n");
}

TEST(ExamineReport, WarningsGoToStandardErrorAndKeepTheStatus)
{
    const std::string file = golden_path("empty.dll").string();
    const testing::InProcessRun outcome = examine({file});
    EXPECT_EQ(outcome.status, examine_sound);
    EXPECT_EQ(outcome.err,
              "vorska-examine: " + file + ": offset 4: warning: empty module: no code\n");
}

TEST(ExamineMap, PlainTextMarksRelocatedBytesInBrackets)
{
    const std::string file = golden_path("three_addresses.dll").string();
    const testing::InProcessRun outcome = examine({"--map", file});
    EXPECT_EQ(outcome.status, examine_sound);
    EXPECT_EQ(outcome.out,
              file +
                  ": unpacked module, 1 page, 3 relocated bytes\n"
                  "[XX] relocated byte\n"
                  "\n"
                  "       +0  +1  +2  +3  +4  +5  +6  +7  +8  +9  +A  +B  +C  +D  +E  +F\n"
                  "0000   4C  30  20  01  00  01  20  00  8C  02                           header\n"
                  "000A                                           00  00  00  00  00  00   "
                  "reserved prefix\n"
                  "0010   3E  05  21  1A [00] CD  1B [00] C9  2A  1A [00]\n"
                  "001C-00FF  zero fill, 228 bytes\n"
                  "\n"
                  "page  origin  relocated\n"
                  "  00    0000          3  #\n");
}

TEST(ExamineMap, TerminalGetsColourInsteadOfBrackets)
{
    const testing::InProcessRun outcome = examine({"--map", golden_path("three_addresses.dll").string()}, true);
    EXPECT_EQ(outcome.status, examine_sound);
    EXPECT_EQ(outcome.out.find("[00]"), std::string::npos);
    EXPECT_NE(outcome.out.find(" \x1b[1;31m00\x1b[0m  CD "), std::string::npos);
    EXPECT_NE(outcome.out.find("\x1b[36m4C\x1b[0m"), std::string::npos);  // header
    EXPECT_NE(outcome.out.find("\x1b[2m001C-00FF  zero fill, 228 bytes\x1b[0m"), std::string::npos);
}

// A module of three pages with a reserved block of zeros between its parts:
// the blank rows collapse, and each page line counts its own marks.
TEST(ExamineMap, BlankRowsCollapseAndPagesCountTheirMarks)
{
    Bytes low(600, 0);
    for (std::size_t j = 16; j < 40; ++j) {
        low[j] = static_cast<std::uint8_t>(j);
    }
    for (std::size_t j = 560; j < 600; ++j) {
        low[j] = 0xAA;
    }
    Bytes high = low;
    high[20] = high[30] = high[580] = high[599] = 0x01;
    TempDir dir;
    testing::write_file(dir.path / "m.dll", testing::make_module(low, high));
    const testing::InProcessRun outcome = examine({"--map", (dir.path / "m.dll").string()});
    EXPECT_EQ(outcome.status, examine_sound);
    EXPECT_NE(outcome.out.find(
                  "\n0020   20  21  22  23  24  25  26  27  00  00  00  00  00  00  00  00\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(
        outcome.out.find("\n0030   00  00  00  00  00  00  00  00  00  00  00  00  00  00  00  00\n"
                         "*\n0230   AA"),
        std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("0258-02FF  zero fill, 168 bytes\n"), std::string::npos);
    EXPECT_NE(outcome.out.find("  00    0000          2  #\n"
                               "  01    0100          0\n"
                               "  02    0200          2  #\n"),
              std::string::npos)
        << outcome.out;
}

TEST(ExamineJson, SameFactsAsTheReport)
{
    const std::string file = golden_path("nine_code_bytes_packed.dll").string();
    const testing::InProcessRun outcome = examine({"--json", file});
    EXPECT_EQ(outcome.status, examine_sound);
    const nlohmann::json json = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(json["file"], file);
    EXPECT_EQ(json["length"], 33);
    EXPECT_EQ(json["sound"], true);
    EXPECT_EQ(json["form"], "packed");
    EXPECT_EQ(json["ambiguous"], false);
    EXPECT_EQ(json["header"]["magic"], "4C 30");
    EXPECT_EQ(json["header"]["file_size"], 33);
    EXPECT_EQ(json["header"]["code_size"], 256);
    EXPECT_EQ(json["header"]["bmap_size"], 32);
    EXPECT_EQ(json["header"]["checksum"], 0x0250);
    EXPECT_EQ(json["computed_checksum"], 0x0250);
    EXPECT_EQ(json["unpacked_size"], 288);
    EXPECT_EQ(json["pages"], 1);
    EXPECT_EQ(json["relocated"]["count"], 2);
    EXPECT_EQ(json["relocated"]["offsets"], nlohmann::json({18, 23}));
    EXPECT_EQ(json["relocated"]["per_page"], nlohmann::json({2}));
    EXPECT_TRUE(json["error"].is_null());
    EXPECT_TRUE(json["warnings"].empty());
}

TEST(ExamineJson, DamagedModuleCarriesItsError)
{
    TempDir dir;
    const Bytes packed = testing::read_file(golden_path("three_addresses_packed.dll"));
    const fs::path file = dir.path / "cut.dll";
    testing::write_file(file, Bytes(packed.begin(), packed.begin() + 20));
    const testing::InProcessRun outcome = examine({"--json", file.string()});
    EXPECT_EQ(outcome.status, examine_damaged);
    const nlohmann::json json = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(json["sound"], false);
    EXPECT_EQ(json["form"], "undecided");
    EXPECT_EQ(json["error"]["offset"], 20);
    EXPECT_EQ(json["error"]["message"], "file ends after 20 bytes, file_size gives 35");
    EXPECT_FALSE(json.contains("relocated"));
}

// ---- Written files -------------------------------------------------------

TEST(ExamineWrite, UnpackAndRelocateWriteWholeFiles)
{
    TempDir dir;
    const Bytes unpacked = testing::read_file(golden_path("three_addresses.dll"));
    const fs::path out = dir.path / "out.bin";
    const testing::InProcessRun unpack = examine(
        {"--unpack", "-o", out.string(), golden_path("three_addresses_packed.dll").string()});
    EXPECT_EQ(unpack.status, examine_sound) << unpack.err;
    EXPECT_EQ(unpack.out, "");
    EXPECT_EQ(testing::read_file(out), unpacked);

    const testing::InProcessRun relocate = examine(
        {"--relocate", "$C3", "-o", out.string(), golden_path("three_addresses.dll").string()});
    EXPECT_EQ(relocate.status, examine_sound) << relocate.err;
    Bytes expected(unpacked.begin(), unpacked.begin() + 256);
    expected[20] = expected[23] = expected[27] = 0xC3;
    EXPECT_EQ(testing::read_file(out), expected);
    EXPECT_EQ(testing::file_names(dir.path), std::vector<std::string>{"out.bin"});
}

TEST(ExamineWrite, DamagedModuleWritesNothing)
{
    TempDir dir;
    const fs::path bad = dir.path / "bad.dll";
    testing::write_file(bad, Bytes{0x4C, 0x30, 0x23, 0x00});
    const fs::path out = dir.path / "out.bin";
    testing::write_text(out, "before");
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-u", "-o", out.string(), bad.string()},
          std::vector<std::string>{"-r", "1", "-o", out.string(), bad.string()}}) {
        const testing::InProcessRun outcome = examine(words);
        EXPECT_EQ(outcome.status, examine_damaged);
        EXPECT_EQ(outcome.err,
                  "vorska-examine: " + bad.string() +
                      ": offset 4: file ends inside the module header (4 of 10 bytes)\n");
        EXPECT_EQ(testing::read_text(out), "before");
    }
    EXPECT_EQ(testing::file_names(dir.path), (std::vector<std::string>{"bad.dll", "out.bin"}));
}

TEST(ExamineWrite, FailedWriteLeavesNoFileBehind)
{
    TempDir dir;
    const fs::path out = dir.path / "missing" / "out.bin";
    const testing::InProcessRun outcome =
        examine({"-u", "-o", out.string(), golden_path("three_addresses.dll").string()});
    EXPECT_EQ(outcome.status, examine_damaged);
    EXPECT_EQ(outcome.err, "vorska-examine: " + out.string() +
                               ": cannot create a file beside it: No such file or directory\n");
    EXPECT_TRUE(testing::file_names(dir.path).empty());

    // A directory in the way: nothing is written into it.
    fs::create_directory(dir.path / "sub");
    const testing::InProcessRun into_directory = examine(
        {"-u", "-o", (dir.path / "sub").string(), golden_path("three_addresses.dll").string()});
    EXPECT_EQ(into_directory.status, examine_damaged);
    EXPECT_EQ(into_directory.err,
              "vorska-examine: " + (dir.path / "sub").string() + ": cannot open: Is a directory\n");
    EXPECT_EQ(testing::file_names(dir.path), std::vector<std::string>{"sub"});
    EXPECT_TRUE(fs::is_empty(dir.path / "sub"));
}

// -o writes into what it is given: standard output for "-", the file a
// link leads to (the link stays), a file with its mode, a FIFO.
TEST(ExamineWrite, OutputGoesWhereItIsSent)
{
    const std::string module = golden_path("three_addresses_packed.dll").string();
    const Bytes unpacked = testing::golden("three_addresses.dll");
    const std::string expected(unpacked.begin(), unpacked.end());

    const testing::InProcessRun to_stdout = examine({"-u", "-o", "-", module});
    EXPECT_EQ(to_stdout.status, examine_sound) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, expected);

    TempDir dir;
    testing::write_text(dir.path / "old.bin", "old");
    fs::permissions(dir.path / "old.bin",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("old.bin", dir.path / "link.bin");
    const testing::InProcessRun through_link = examine({"-u", "-o", (dir.path / "link.bin").string(), module});
    EXPECT_EQ(through_link.status, examine_sound) << through_link.err;
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.bin"));
    EXPECT_EQ(testing::read_file(dir.path / "old.bin"), unpacked);
    EXPECT_EQ(fs::status(dir.path / "old.bin").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(testing::file_names(dir.path), (std::vector<std::string>{"link.bin", "old.bin"}));

    // The reader of a FIFO gets the bytes, and the FIFO stays.
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = testing::read_text(fifo); });
    const testing::InProcessRun into_fifo = examine({"-u", "-o", fifo.string(), module});
    reader.join();
    EXPECT_EQ(into_fifo.status, examine_sound) << into_fifo.err;
    EXPECT_EQ(received, expected);
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST(ExamineWrite, OutputThatCannotBeWrittenIsAnError)
{
    const testing::InProcessRun full =
        examine({"-u", "-o", "/dev/full", golden_path("three_addresses.dll").string()});
    EXPECT_EQ(full.status, examine_damaged);
    EXPECT_EQ(full.err, "vorska-examine: /dev/full: cannot write: No space left on device\n");
}

// ---- Hostile input -------------------------------------------------------

// No module is longer than the packed form of 255 pages at its worst; a
// longer file is refused after reading one byte past that.
TEST(ExamineInput, FileLongerThanAnyModuleIsRefused)
{
    TempDir dir;
    const fs::path longest = dir.path / "longest.dll";
    testing::write_file(longest, Bytes(max_module_file_length, 0x4C));
    const testing::InProcessRun at_limit = examine({longest.string()});
    EXPECT_EQ(at_limit.status, examine_damaged);
    EXPECT_NE(at_limit.err.find(": offset 1: not a module"), std::string::npos) << at_limit.err;

    const fs::path longer = dir.path / "longer.dll";
    testing::write_file(longer, Bytes(max_module_file_length + 1, 0x4C));
    for (const std::string& path : {longer.string(), std::string("/dev/zero")}) {
        const testing::InProcessRun outcome = examine({"--json", path});
        EXPECT_EQ(outcome.status, examine_damaged);
        EXPECT_EQ(outcome.err, "vorska-examine: " + path +
                                   ": too large to be a module (more than 110152 bytes)\n");
        EXPECT_EQ(outcome.out, "");
    }
}

// A sparse file of 3 GiB costs no more memory than a module: the real
// command, its peak resident size taken by GNU time.
TEST(ExamineInput, SparseFileReadsNoMore)
{
    constexpr const char* time_command = "/usr/bin/time";
    if (!fs::exists(time_command)) {
        GTEST_SKIP() << "no GNU time to take the resident size";
    }
    TempDir dir;
    const fs::path sparse = dir.path / "sparse.dll";
    testing::write_text(sparse, "L0");
    fs::resize_file(sparse, 3ULL << 30);
    const testing::CommandResult result = testing::run_in(
        dir.path, std::string(time_command) + " -f %M -o peak " +
                      testing::shell_quote(examine_binary().string()) + " sparse.dll 2>&1");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              "vorska-examine: sparse.dll: too large to be a module (more than 110152 bytes)\n");
    // GNU time puts a line on the exit status before the figure.
    const std::string peak = testing::read_text(dir.path / "peak");
    const std::size_t line = peak.rfind('\n', peak.size() - 2);
    const long peak_kb = std::atol(peak.c_str() + (line == std::string::npos ? 0 : line + 1));
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, 64 * 1024) << "KiB resident";
}

// Map lines are as long as their text: a long path keeps its whole first line.
TEST(ExamineMap, LongPathKeepsItsWholeLine)
{
    TempDir dir;
    fs::path path = dir.path;
    for (int level = 0; level < 4; ++level) {
        path /= std::string(200, static_cast<char>('a' + level));
    }
    fs::create_directories(path);
    path /= "m.dll";
    fs::copy_file(golden_path("three_addresses.dll"), path);
    const testing::InProcessRun outcome = examine({"--map", path.string()});
    EXPECT_EQ(outcome.status, examine_sound);
    EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n') + 1),
              path.string() + ": unpacked module, 1 page, 3 relocated bytes\n");
}

// A file name is any bytes: the JSON report replaces each byte that is not
// UTF-8 with U+FFFD and stays valid JSON, in process and from the command.
TEST(ExamineJson, NameThatIsNotUtf8)
{
    TempDir dir;
    const std::string name = "m\xFF\xC3(\xE2\x82.dll";
    fs::copy_file(golden_path("three_addresses.dll"), dir.path / name);
    const testing::InProcessRun outcome = examine({"--json", (dir.path / name).string()});
    EXPECT_EQ(outcome.status, examine_sound);
    const nlohmann::json json = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(json["file"], (dir.path / "m\uFFFD\uFFFD(\uFFFD.dll").string());
    EXPECT_EQ(json["sound"], true);

    const testing::CommandResult command =
        testing::run_in(dir.path, testing::shell_quote(examine_binary().string()) + " --json " +
                                      testing::shell_quote(name));
    EXPECT_EQ(command.status, 0);
    EXPECT_EQ(nlohmann::json::parse(command.output)["file"], "m\uFFFD\uFFFD(\uFFFD.dll");
}

// ---- End to end: the real builder, the real command, the real assembler --

TEST(ExamineEndToEnd, RelocatedExamplesEqualTheAssemblerAtThatOrigin)
{
    const std::vector<fs::path> sources = testing::example_sources();
    ASSERT_FALSE(sources.empty());
    for (const fs::path& source : sources) {
        SCOPED_TRACE(source.string());
        const std::string text = testing::read_text(source);
        // The example has an ORG line that the origin variants rewrite.
        ASSERT_NE(testing::assemble_at_page(text, 0), testing::assemble_at_page(text, 1));
        TempDir dir;
        fs::copy_file(source, dir.path / "m.a");
        const std::string vorska = testing::shell_quote(testing::vorska_binary().string());
        const std::string examine_command = testing::shell_quote(examine_binary().string());
        ASSERT_EQ(
            testing::run_in(dir.path, vorska + " m.a 0 >/dev/null", testing::tools_dir().string())
                .status,
            1);
        fs::rename(dir.path / "m.dll", dir.path / "unpacked.dll");
        ASSERT_EQ(
            testing::run_in(dir.path, vorska + " m.a >/dev/null", testing::tools_dir().string())
                .status,
            1);

        const testing::CommandResult report =
            testing::run_in(dir.path, examine_command + " m.dll 2>&1");
        EXPECT_EQ(report.status, 0) << report.output;
        EXPECT_EQ(report.output.rfind("m.dll: sound module, packed\n", 0), 0U) << report.output;
        EXPECT_EQ(testing::run_in(dir.path, examine_command + " unpacked.dll >/dev/null").status,
                  0);

        EXPECT_EQ(testing::run_in(dir.path, examine_command + " --unpack -o u.dll m.dll").status,
                  0);
        EXPECT_EQ(testing::read_file(dir.path / "u.dll"),
                  testing::read_file(dir.path / "unpacked.dll"));

        const testing::CommandResult map =
            testing::run_in(dir.path, examine_command + " --map m.dll");
        EXPECT_EQ(map.status, 0);
        EXPECT_NE(map.output.find("] "), std::string::npos) << map.output;

        // Pages at which the whole code image fits below 0x10000, the highest one among them.
        const Bytes unpacked = testing::read_file(dir.path / "unpacked.dll");
        ASSERT_GE(unpacked.size(), header_size);
        const unsigned highest = static_cast<unsigned>(
            (0x10000U - get_module_header(unpacked.data()).code_size) / page_size);
        for (const unsigned page : {0x00U, 0x01U, 0x40U, 0x80U, 0xC3U, 0xFFU, highest}) {
            if (page > highest) {
                continue;
            }
            SCOPED_TRACE(page);
            const Bytes expected = testing::assemble_at_page(text, page);
            ASSERT_GT(expected.size(), header_size);
            const std::string command =
                examine_command + " --relocate " + std::to_string(page) + " -o r.bin m.dll";
            ASSERT_EQ(testing::run_in(dir.path, command).status, 0);
            const Bytes relocated = testing::read_file(dir.path / "r.bin");
            ASSERT_EQ(relocated.size(), module_sizes(expected.size()).code_size);
            EXPECT_TRUE(std::equal(expected.begin() + header_size, expected.end(),
                                   relocated.begin() + header_size));
            EXPECT_TRUE(
                std::all_of(relocated.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                            relocated.end(), [](std::uint8_t b) { return b == 0; }));
        }
    }
}

// /dev/stdout of the command is the pipe it writes to, written straight into.
TEST(ExamineEndToEnd, OutputToDevStdout)
{
    const testing::CommandResult result = testing::run_in(
        ".", testing::shell_quote(examine_binary().string()) + " -u -o /dev/stdout " +
                 testing::shell_quote(golden_path("three_addresses_packed.dll").string()));
    EXPECT_EQ(result.status, 0);
    const Bytes unpacked = testing::golden("three_addresses.dll");
    EXPECT_EQ(result.output, std::string(unpacked.begin(), unpacked.end()));
}

TEST(ExamineEndToEnd, DamagedModuleThroughTheRealBinary)
{
    TempDir dir;
    Bytes packed = testing::read_file(golden_path("three_addresses_packed.dll"));
    packed.push_back(0x00);
    testing::write_file(dir.path / "long.dll", packed);
    const testing::CommandResult result = testing::run_in(
        dir.path, testing::shell_quote(examine_binary().string()) + " long.dll 2>&1 >/dev/null");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(
        result.output,
        "vorska-examine: long.dll: offset 35: 1 byte after the end of the module (file_size 35)\n");
}


// ---- CP/M forms ----------------------------------------------------------

// The form that `option` (and its value) makes of the module file `module`,
// written to standard output; a test failure when it isn't written.
Bytes cpm_form(const std::vector<std::string>& option, const Bytes& module)
{
    TempDir dir;
    testing::write_file(dir.path / "m.dll", module);
    std::vector<std::string> words = option;
    words.insert(words.end(), {"-o", "-", (dir.path / "m.dll").string()});
    const testing::InProcessRun outcome = examine(words);
    EXPECT_EQ(outcome.status, examine_sound) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    return Bytes(outcome.out.begin(), outcome.out.end());
}

// What a PRL file holds: its header's code length, its code and its bitmap;
// a test failure when the layout is not a PRL's.
struct Prl {
    std::size_t length = 0;
    Bytes code;
    Bytes bitmap;
};

Prl read_prl(const Bytes& file)
{
    Prl prl;
    EXPECT_GE(file.size(), prl_header_size);
    if (file.size() < prl_header_size) {
        return prl;
    }
    EXPECT_EQ(file[0], 0);
    prl.length = get_le16(file.data() + prl_code_length_offset);
    EXPECT_TRUE(std::all_of(file.begin() + 3, file.begin() + prl_header_size,
                            [](std::uint8_t b) { return b == 0; }));
    const std::size_t end = prl_header_size + prl.length + prl.length / bits_per_bmap_byte;
    EXPECT_EQ(file.size(), (end + cpm_record_size - 1) / cpm_record_size * cpm_record_size);
    if (file.size() < end) {
        return prl;
    }
    EXPECT_TRUE(std::all_of(file.begin() + static_cast<long>(end), file.end(),
                            [](std::uint8_t b) { return b == 0; }));
    const auto code = file.begin() + prl_header_size;
    prl.code.assign(code, code + static_cast<long>(prl.length));
    prl.bitmap.assign(code + static_cast<long>(prl.length), file.begin() + static_cast<long>(end));
    return prl;
}

// The PRL's code as CP/M puts it at page `page`: each marked byte plus
// page - 1, as the code stands at 0x0100.
Bytes load_prl(const Prl& prl, unsigned page)
{
    Bytes code = prl.code;
    for (std::size_t j = 0; j < code.size(); ++j) {
        if (is_marked(prl.bitmap.data(), j)) {
            code[j] = static_cast<std::uint8_t>(code[j] + page - 1);
        }
    }
    return code;
}

constexpr unsigned prl_load_pages[] = {0x01, 0x42, 0xA0};

// The module's part of a PRL's code, `code` from `at` on, as loaded at
// `page`: bytes 0-1 a JR to 16, 2-9 zero, the rest the assembler's image
// at that page and its zero fill.
void expect_module_at(const testing::ExampleModule& example, const Bytes& code, std::size_t at,
                      unsigned page)
{
    const Bytes image = testing::example_image_at(example, page);
    const std::size_t code_size = get_module_header(example.unpacked.data()).code_size;
    ASSERT_GE(code.size(), at + code_size);
    EXPECT_EQ(code[at], 0x18);
    EXPECT_EQ(code[at + 1], 0x0E);
    EXPECT_TRUE(std::all_of(code.begin() + static_cast<long>(at + 2),
                            code.begin() + static_cast<long>(at + header_size),
                            [](std::uint8_t b) { return b == 0; }));
    Bytes expected = image;
    expected.resize(code_size, 0);
    EXPECT_TRUE(std::equal(expected.begin() + header_size, expected.end(),
                           code.begin() + static_cast<long>(at + header_size)));
}

TEST(ExamineCpmForms, PrlLoadedAtAPageIsTheAssemblersImageThere)
{
    for (const testing::ExampleModule& example : testing::example_modules()) {
        const Prl prl = read_prl(cpm_form({"--prl"}, example.packed));
        EXPECT_EQ(prl.length, get_module_header(example.unpacked.data()).code_size);
        // No mark on the jump and the zeros that replace the header.
        EXPECT_EQ(prl.bitmap.at(0), 0);
        EXPECT_EQ(prl.bitmap.at(1) & 0xC0, 0);
        for (const unsigned page : prl_load_pages) {
            SCOPED_TRACE(example.name + " at page " + std::to_string(page));
            expect_module_at(example, load_prl(prl, page), 0, page);
        }
    }
}

TEST(ExamineCpmForms, RsxHasItsPrefixAndLoadsLikeTheAssembler)
{
    const std::string rsx_source = testing::read_text(testing::source_dir() / "loader" / "vorska_rsx.a");
    for (const testing::ExampleModule& example : testing::example_modules()) {
        const Prl prl = read_prl(cpm_form({"--rsx=Where1"}, example.packed));
        EXPECT_EQ(prl.length, page_size + get_module_header(example.unpacked.data()).code_size);
        ASSERT_GE(prl.code.size(), page_size);
        const Bytes& page0 = prl.code;
        EXPECT_TRUE(std::all_of(page0.begin(), page0.begin() + 6, [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(page0[6], 0xC3);                    // jp start
        EXPECT_EQ(page0[9], 0xC3);                    // jp next, its address the loader's
        EXPECT_EQ(get_le16(page0.data() + 10), 0);
        EXPECT_EQ(get_le16(page0.data() + 12), 0);    // prev
        EXPECT_EQ(page0[14], 0xFF);                   // removed at the next warm boot
        EXPECT_EQ(page0[15], 0);                      // banked and non-banked
        EXPECT_EQ(std::string(page0.begin() + rsx_name_offset,
                              page0.begin() + rsx_name_offset + rsx_name_length),
                  "WHERE1  ");
        EXPECT_EQ(page0[24], 0);
        EXPECT_EQ(get_le16(page0.data() + 25), 0);
        for (const unsigned page : prl_load_pages) {
            SCOPED_TRACE(example.name + " with the RSX at page " + std::to_string(page));
            const Bytes loaded = load_prl(prl, page);
            char org[32];
            std::snprintf(org, sizeof org, "\tORG\t#%02X00\n", page);
            Bytes expected = testing::assemble_text(org + rsx_source);
            ASSERT_EQ(expected.size(), page_size);
            std::copy(loaded.begin() + rsx_name_offset,
                      loaded.begin() + rsx_name_offset + rsx_name_length,
                      expected.begin() + rsx_name_offset);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), loaded.begin()));
            expect_module_at(example, loaded, page_size, page + 1);
        }
    }
}

TEST(ExamineCpmForms, ComOfHelloIsCpmRun)
{
    const Bytes hello = testing::read_file(VORSKA_HELLO_MODULE);
    EXPECT_EQ(cpm_form({"--com"}, hello), testing::read_file(VORSKA_CPM_RUN));
    // From the unpacked file the same program: it carries the packed form.
    EXPECT_EQ(cpm_form({"--com"}, testing::example_modules().front().unpacked),
              testing::read_file(VORSKA_CPM_RUN));
}

// The module file of a code image of `pages` pages with nothing relocated.
Bytes module_of_pages(std::size_t pages)
{
    const Bytes image(pages * page_size, 0x11);
    return testing::make_module(image, image);
}

// The memory that the COM of a module of `pages` pages needs: 0x0100, the
// start (what the COM of hello has before hello's module), the packed
// module, its code and bmap.
std::size_t com_memory(std::size_t pages)
{
    const Bytes hello = testing::example_modules().front().packed;
    const std::size_t start = cpm_form({"--com"}, hello).size() - hello.size();
    const Bytes module = module_of_pages(pages);
    return cpm_program_origin + start + testing::pack(module).size() + module.size();
}

TEST(ExamineCpmForms, RefusalsWriteNothingAndExitWithOne)
{
    struct Refusal {
        std::vector<std::string> option;
        Bytes module;
        std::string message;
    };
    const Bytes hello = testing::example_modules().front().packed;
    const Bytes empty = testing::golden("empty.dll");
    const Refusal refusals[] = {
        {{"--com"}, empty, "an empty module has no code to run"},
        {{"--prl"}, empty, "an empty module has no code to run"},
        {{"--rsx", "E"}, empty, "an empty module has no code to run"},
        {{"--com"}, module_of_pages(119),
         "too large for a CP/M program: it needs " + std::to_string(com_memory(119)) +
             " bytes of memory from 0x0000, more than 64 KiB"},
        // The RSX: 0x0100 + its own page + 255 pages of code.
        {{"--rsx", "BIG"}, module_of_pages(255),
         "too large for an RSX: it needs 65792 bytes of memory from 0x0000, more than 64 KiB"},
        {{"--rsx", "NINECHARS"}, hello, "an RSX name has 1 to 8 characters; 'NINECHARS' has 9"},
        {{"--rsx="}, hello, "an RSX name has 1 to 8 characters; '' has 0"},
        {{"--rsx", "A.B"}, hello,
         "the RSX name 'A.B' holds 0x2E, which is not a character of a CP/M name (letters, "
         "digits and !#$&'-@^_`{}~)"},
        {{"--rsx", "a b"}, hello,
         "the RSX name 'a b' holds 0x20, which is not a character of a CP/M name (letters, "
         "digits and !#$&'-@^_`{}~)"},
        {{"--rsx", "\xC3\xA9t\xC3\xA9"}, hello,
         "the RSX name '\xC3\xA9t\xC3\xA9' holds 0xC3, which is not a character of a CP/M name "
         "(letters, digits and !#$&'-@^_`{}~)"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.option.front() + " " + refusal.message);
        TempDir dir;
        testing::write_file(dir.path / "m.dll", refusal.module);
        std::vector<std::string> words = refusal.option;
        words.insert(words.end(), {"-o", (dir.path / "out").string(), (dir.path / "m.dll").string()});
        const testing::InProcessRun outcome = examine(words);
        EXPECT_EQ(outcome.status, examine_damaged);
        // The last line: the empty module's warning may come first.
        EXPECT_TRUE(outcome.err.ends_with("vorska-examine: " + (dir.path / "m.dll").string() +
                                          ": " + refusal.message + "\n"))
            << outcome.err;
        EXPECT_EQ(testing::file_names(dir.path), std::vector<std::string>{"m.dll"});
        // Nor anything on standard output.
        words[words.size() - 2] = "-";
        const testing::InProcessRun to_stdout = examine(words);
        EXPECT_EQ(to_stdout.status, examine_damaged);
        EXPECT_EQ(to_stdout.out, "");
    }
    EXPECT_GT(com_memory(119), cpm_memory_size);
    EXPECT_LE(com_memory(118), cpm_memory_size);
    // One page less, and they are written.
    EXPECT_FALSE(cpm_form({"--com"}, module_of_pages(118)).empty());
    EXPECT_FALSE(cpm_form({"--rsx", "BIG"}, module_of_pages(254)).empty());
    EXPECT_FALSE(cpm_form({"--prl"}, module_of_pages(255)).empty());
}

// The forms go wherever -o sends them: a file replaced whole, a FIFO.
TEST(ExamineCpmForms, FormsAreWrittenAsOtherOutputIs)
{
    const Bytes module = testing::example_modules().front().packed;
    TempDir dir;
    testing::write_file(dir.path / "m.dll", module);
    for (const std::vector<std::string>& option :
         {std::vector<std::string>{"--com"}, {"--prl"}, {"--rsx", "HELLO"}}) {
        SCOPED_TRACE(option.front());
        const Bytes expected = cpm_form(option, module);
        testing::write_text(dir.path / "out", "old");
        std::vector<std::string> words = option;
        words.insert(words.end(), {"-o", (dir.path / "out").string(), (dir.path / "m.dll").string()});
        EXPECT_EQ(examine(words).status, examine_sound);
        EXPECT_EQ(testing::read_file(dir.path / "out"), expected);
        const fs::path fifo = dir.path / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Bytes received;
        std::thread reader([&] { received = testing::read_file(fifo); });
        words[words.size() - 2] = fifo.string();
        EXPECT_EQ(examine(words).status, examine_sound);
        reader.join();
        EXPECT_EQ(received, expected);
        fs::remove(fifo);
    }
}

}  // namespace
}  // namespace vorska
