/*
 * Runs the whole command in this process on golden modules, and on modules written to a temporary
 * directory, then checks its exit status and what it prints. Plain output is largely compared as
 * exact text, so a change to the spacing in the formatters shows up here; JSON is parsed first and
 * compared by value. Errors and warnings are expected on standard error, while the report of a
 * damaged module still appears on standard output.
 */
#include "driver/examine/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/examine/options.h"
#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::golden_path;

using testing::examine_in_process;

// ---- Reports ---------------------------------------------------------------

TEST(ExamineReport, SoundPackedModule)
{
    const std::string file = golden_path("three_addresses_packed.dll").string();
    const testing::InProcessRun outcome = examine_in_process({file});
    EXPECT_EQ(outcome.status, examine_sound);
    EXPECT_EQ(outcome.err, "");
    // The packed file has 35 bytes, and file_size agrees with that; the 288 unpacked bytes are the
    // 256 of code_size plus the 32 of bmap_size.
    EXPECT_EQ(outcome.out, file +
                               ": valid module, packed\n"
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
    const testing::InProcessRun outcome = examine_in_process({file.string()});
    EXPECT_EQ(outcome.status, examine_damaged);
    // The byte changed from 0 to 7 lies at offset 200, inside the zero fill, so the sum grows from
    // 0x028C by 7 to 0x0293. The error is placed at offset 8, where the header stores the
    // checksum.
    EXPECT_EQ(outcome.err, "vorska-examine: " + file.string() +
                               ": offset 8: checksum is 0x028C, the bytes from offset 16 on sum to "
                               "0x0293\n");
    // The temporary path differs from run to run, so only the start of the report is compared, and
    // one line further down.
    EXPECT_EQ(outcome.out.rfind(file.string() + ": damaged module: offset 8: checksum is", 0), 0U);
    EXPECT_NE(outcome.out.find("checksum    0x028C stored, 0x0293 computed\n"), std::string::npos);

    // A file that cannot be opened has the status of a damaged module, not that of a usage error.
    const testing::InProcessRun missing = examine_in_process({(dir.path / "none.dll").string()});
    EXPECT_EQ(missing.status, examine_damaged);
    EXPECT_EQ(missing.err, "vorska-examine: " + (dir.path / "none.dll").string() +
                               ": cannot open: No such file or directory\n");

    // An empty word still counts as an operand: the command line is accepted and the failure comes
    // later, with status 1 and no hint about --help.
    const testing::InProcessRun empty_name = examine_in_process({""});
    EXPECT_EQ(empty_name.status, examine_damaged);
    EXPECT_EQ(empty_name.err, "vorska-examine: the file name of the module is empty\n");
}

TEST(ExamineReport, WarningsGoToStandardErrorAndKeepTheStatus)
{
    const std::string file = golden_path("empty.dll").string();
    const testing::InProcessRun outcome = examine_in_process({file});
    EXPECT_EQ(outcome.status, examine_sound);
    // Offset 4 is where the header holds code_size, the field the warning is about.
    EXPECT_EQ(outcome.err,
              "vorska-examine: " + file + ": offset 4: warning: empty module: no code\n");
}

TEST(ExamineMap, PlainTextMarksRelocatedBytesInBrackets)
{
    const std::string file = golden_path("three_addresses.dll").string();
    const testing::InProcessRun outcome = examine_in_process({"--map", file});
    EXPECT_EQ(outcome.status, examine_sound);
    // The header bytes are little-endian: 20 01 is a file_size of 0x0120, or 288. The last code
    // byte shown is a relocated zero at 001B, so the row reaches that far and the fill starts at
    // 001C, leaving 256 - 28 = 228 bytes. Three marks round up to one '#'.
    EXPECT_EQ(outcome.out,
              file +
                  ": valid module, unpacked, 1 page, 3 relocated bytes\n"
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
    const testing::InProcessRun outcome =
        examine_in_process({"--map", golden_path("three_addresses.dll").string()}, true);
    EXPECT_EQ(outcome.status, examine_sound);
    EXPECT_EQ(outcome.out.find("[00]"), std::string::npos);
    // One of the two blanks before CD closes the coloured cell and the other opens the next. CD
    // has no escape sequence around it, as plain code bytes have no colour of their own.
    EXPECT_NE(outcome.out.find(" \x1b[1;31m00\x1b[0m  CD "), std::string::npos);
    EXPECT_NE(outcome.out.find("\x1b[36m4C\x1b[0m"), std::string::npos);  // header
    EXPECT_NE(outcome.out.find("\x1b[2m001C-00FF  zero fill, 228 bytes\x1b[0m"), std::string::npos);
}

// A module of three pages with a reserved block of zeros between its parts:
// the blank rows collapse, and each page line counts its own marks.
TEST(ExamineMap, BlankRowsCollapseAndPagesCountTheirMarks)
{
    // Code from 16 to 39, zeros up to 559, then 0xAA up to 599. The 600 bytes take three pages,
    // 768 bytes, of which the last 168 are fill.
    Bytes low(600, 0);
    for (std::size_t j = 16; j < 40; ++j) {
        low[j] = static_cast<std::uint8_t>(j);
    }
    for (std::size_t j = 560; j < 600; ++j) {
        low[j] = 0xAA;
    }
    Bytes high = low;
    // The two images differ at these four offsets, and these are the bytes that end up marked: 20
    // and 30 on page 0, 580 and 599 on page 2. The mark at 599 is on the last byte before the
    // fill.
    high[20] = high[30] = high[580] = high[599] = 0x01;
    TempDir dir;
    testing::write_file(dir.path / "m.dll", testing::make_module(low, high));
    const testing::InProcessRun outcome =
        examine_in_process({"--map", (dir.path / "m.dll").string()});
    EXPECT_EQ(outcome.status, examine_sound);
    // Half of this row is zero, but it is not blank and so must not fold.
    EXPECT_NE(outcome.out.find(
                  "\n0020   20  21  22  23  24  25  26  27  00  00  00  00  00  00  00  00\n"),
              std::string::npos)
        << outcome.out;
    // Row 0030 is the first blank one and is printed; 0040 to 0220 become a single "*", and 0230
    // is offset 560, where the 0xAA bytes begin.
    EXPECT_NE(
        outcome.out.find("\n0030   00  00  00  00  00  00  00  00  00  00  00  00  00  00  00  00\n"
                         "*\n0230   AA"),
        std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("0258-02FF  zero fill, 168 bytes\n"), std::string::npos);
    // The line of page 1 ends right after its count: without a bar there are no trailing blanks
    // either.
    EXPECT_NE(outcome.out.find("  00    0000          2  #\n"
                               "  01    0100          0\n"
                               "  02    0200          2  #\n"),
              std::string::npos)
        << outcome.out;
}

TEST(ExamineJson, SameFactsAsTheReport)
{
    const std::string file = golden_path("nine_code_bytes_packed.dll").string();
    const testing::InProcessRun outcome = examine_in_process({"--json", file});
    EXPECT_EQ(outcome.status, examine_sound);
    // Parsed into a plain json, so the order of the keys is not checked.
    const nlohmann::json json = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(json["file"], file);
    EXPECT_EQ(json["length"], 33);
    EXPECT_EQ(json["valid"], true);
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
    // Offsets are decimal numbers in the JSON, where the report prints them in hexadecimal: 18 and
    // 23 are 0012 and 0017.
    EXPECT_EQ(json["relocated"]["offsets"], nlohmann::json({18, 23}));
    EXPECT_EQ(json["relocated"]["per_page"], nlohmann::json({2}));
    // A sound module still has the "error" key, with null as its value.
    EXPECT_TRUE(json["error"].is_null());
    EXPECT_TRUE(json["warnings"].empty());
}

TEST(ExamineJson, DamagedModuleCarriesItsError)
{
    TempDir dir;
    const Bytes packed = testing::read_file(golden_path("three_addresses_packed.dll"));
    const fs::path file = dir.path / "cut.dll";
    // Twenty bytes hold the whole header but not the 35 that file_size promises, so the reading
    // fails before there are unpacked bytes and the form stays undecided.
    testing::write_file(file, Bytes(packed.begin(), packed.begin() + 20));
    const testing::InProcessRun outcome = examine_in_process({"--json", file.string()});
    EXPECT_EQ(outcome.status, examine_damaged);
    const nlohmann::json json = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(json["valid"], false);
    EXPECT_EQ(json["form"], "undecided");
    EXPECT_EQ(json["error"]["offset"], 20);
    EXPECT_EQ(json["error"]["message"], "file ends after 20 bytes, file_size gives 35");
    // Absence is tested with contains, because operator[] on a const json must not be given a key
    // that is missing.
    EXPECT_FALSE(json.contains("relocated"));
}

// Map lines are as long as their text: a long path keeps its whole first line.
TEST(ExamineMap, LongPathKeepsItsWholeLine)
{
    TempDir dir;
    fs::path path = dir.path;
    // Four directory names of 200 characters make the path longer than 800, while each name stays
    // within the usual limit of 255. A line buffer of fixed size in the formatter would show up
    // here as a cut line.
    for (int level = 0; level < 4; ++level) {
        path /= std::string(200, static_cast<char>('a' + level));
    }
    fs::create_directories(path);
    path /= "m.dll";
    fs::copy_file(golden_path("three_addresses.dll"), path);
    const testing::InProcessRun outcome = examine_in_process({"--map", path.string()});
    EXPECT_EQ(outcome.status, examine_sound);
    // If the output held no newline, npos + 1 would wrap to 0 and the empty substring would fail
    // the comparison.
    EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n') + 1),
              path.string() + ": valid module, unpacked, 1 page, 3 relocated bytes\n");
}

}  // namespace
}  // namespace vorska
