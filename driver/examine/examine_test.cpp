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

#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::golden_path;

fs::path examine_binary()
{
    return VORSKA_EXAMINE_BINARY;
}

// Arguments as getopt_long wants them, the program name first.
struct Arguments {
    explicit Arguments(std::vector<std::string> words) : strings(std::move(words))
    {
        strings.insert(strings.begin(), examine_program_name);
        for (std::string& word : strings) {
            pointers.push_back(word.data());
        }
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

std::string contents(std::FILE* file)
{
    std::rewind(file);
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
        text.append(chunk, got);
    }
    std::fclose(file);
    return text;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// run_examine on `words` in the library, its streams captured.
Outcome examine(std::vector<std::string> words, bool terminal = false)
{
    Arguments arguments(std::move(words));
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_NE(out, nullptr);
    EXPECT_NE(err, nullptr);
    Outcome outcome;
    outcome.status = run_examine(arguments.argc(), arguments.argv(), out, err, terminal);
    outcome.out = contents(out);
    outcome.err = contents(err);
    return outcome;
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
        Arguments arguments(c.words);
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
        {{"--map", "--json", "m.dll"}, "give only one of --map, --json, --unpack and --relocate"},
        {{"--unpack", "m.dll"}, "--unpack and --relocate need -o OUT"},
        {{"-r", "1", "-o", "", "m.dll"}, "--unpack and --relocate need -o OUT"},
        {{"-o", "out", "m.dll"}, "-o OUT goes with --unpack or --relocate"},
        {{"--bogus", "m.dll"}, "unknown option '--bogus'"},
        {{"-x", "m.dll"}, "unknown option '-x'"},
        {{"-mx", "m.dll"}, "unknown option '-x'"},
        {{"--map=1", "m.dll"}, "option '--map' takes no argument"},
        {{"m.dll", "--relocate"}, "option '--relocate' needs an argument"},
        {{"-r", "300", "-o", "out", "m.dll"},
         "invalid page '300': give 0 to 255, decimal or hexadecimal after 0x, # or $"},
    };
    for (const auto& [words, message] : cases) {
        const Outcome outcome = examine(words);
        EXPECT_EQ(outcome.status, examine_usage_error) << message;
        EXPECT_EQ(outcome.err, "vorska-examine: " + message +
                                   "\nTry 'vorska-examine --help' for more information.\n");
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(ExamineCommandLine, HelpAndVersion)
{
    const Outcome help = examine({"--help"});
    EXPECT_EQ(help.status, examine_sound);
    EXPECT_EQ(help.out.rfind("Usage: vorska-examine [OPTION]... FILE\n", 0), 0U);
    for (const char* option : {"--map", "--json", "--unpack", "--relocate=PAGE", "--output=OUT"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const Outcome version = examine({"-V"});
    EXPECT_EQ(version.status, examine_sound);
    EXPECT_EQ(version.out, std::string("vorska-examine ") + VORSKA_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

// ---- Reports ---------------------------------------------------------------

TEST(ExamineReport, SoundPackedModule)
{
    const std::string file = golden_path("three_addresses_packed.dll").string();
    const Outcome outcome = examine({file});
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
    const Outcome outcome = examine({file.string()});
    EXPECT_EQ(outcome.status, examine_damaged);
    EXPECT_EQ(outcome.err, "vorska-examine: " + file.string() +
                               ": offset 8: checksum is 0x028C, the bytes from offset 16 on sum to "
                               "0x0293\n");
    EXPECT_EQ(outcome.out.rfind(file.string() + ": damaged module: offset 8: checksum is", 0), 0U);
    EXPECT_NE(outcome.out.find("checksum    0x028C stored, 0x0293 computed\n"), std::string::npos);

    const Outcome missing = examine({(dir.path / "none.dll").string()});
    EXPECT_EQ(missing.status, examine_damaged);
    EXPECT_EQ(missing.err, "vorska-examine: " + (dir.path / "none.dll").string() +
                               ": cannot read: No such file or directory\n");
}

TEST(ExamineReport, WarningsGoToStandardErrorAndKeepTheStatus)
{
    const std::string file = golden_path("empty.dll").string();
    const Outcome outcome = examine({file});
    EXPECT_EQ(outcome.status, examine_sound);
    EXPECT_EQ(outcome.err,
              "vorska-examine: " + file + ": offset 4: warning: empty module: no code\n");
}

TEST(ExamineMap, PlainTextMarksRelocatedBytesInBrackets)
{
    const std::string file = golden_path("three_addresses.dll").string();
    const Outcome outcome = examine({"--map", file});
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
    const Outcome outcome = examine({"--map", golden_path("three_addresses.dll").string()}, true);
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
    const Outcome outcome = examine({"--map", (dir.path / "m.dll").string()});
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
    const Outcome outcome = examine({"--json", file});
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
    const Outcome outcome = examine({"--json", file.string()});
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
    const Outcome unpack = examine(
        {"--unpack", "-o", out.string(), golden_path("three_addresses_packed.dll").string()});
    EXPECT_EQ(unpack.status, examine_sound) << unpack.err;
    EXPECT_EQ(unpack.out, "");
    EXPECT_EQ(testing::read_file(out), unpacked);

    const Outcome relocate = examine(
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
        const Outcome outcome = examine(words);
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
    const Outcome outcome =
        examine({"-u", "-o", out.string(), golden_path("three_addresses.dll").string()});
    EXPECT_EQ(outcome.status, examine_damaged);
    EXPECT_EQ(outcome.err, "vorska-examine: " + out.string() +
                               ": cannot create a file beside it: No such file or directory\n");
    EXPECT_TRUE(testing::file_names(dir.path).empty());

    // A directory in the way: nothing is written into it.
    fs::create_directory(dir.path / "sub");
    const Outcome into_directory = examine(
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

    const Outcome to_stdout = examine({"-u", "-o", "-", module});
    EXPECT_EQ(to_stdout.status, examine_sound) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, expected);

    TempDir dir;
    testing::write_text(dir.path / "old.bin", "old");
    fs::permissions(dir.path / "old.bin",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("old.bin", dir.path / "link.bin");
    const Outcome through_link = examine({"-u", "-o", (dir.path / "link.bin").string(), module});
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
    const Outcome into_fifo = examine({"-u", "-o", fifo.string(), module});
    reader.join();
    EXPECT_EQ(into_fifo.status, examine_sound) << into_fifo.err;
    EXPECT_EQ(received, expected);
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST(ExamineWrite, OutputThatCannotBeWrittenIsAnError)
{
    const Outcome full =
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
    const Outcome at_limit = examine({longest.string()});
    EXPECT_EQ(at_limit.status, examine_damaged);
    EXPECT_NE(at_limit.err.find(": offset 1: not a module"), std::string::npos) << at_limit.err;

    const fs::path longer = dir.path / "longer.dll";
    testing::write_file(longer, Bytes(max_module_file_length + 1, 0x4C));
    for (const std::string& path : {longer.string(), std::string("/dev/zero")}) {
        const Outcome outcome = examine({"--json", path});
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
    const Outcome outcome = examine({"--map", path.string()});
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
    const Outcome outcome = examine({"--json", (dir.path / name).string()});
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

}  // namespace
}  // namespace vorska
