#include "driver/common/symbols.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/common/file_io.h"

namespace vorska {
namespace {

// ---------------------------------------------------------------------------
// Symbols and labels

TEST(CheckSymbols, ReadsTheFrontEndSymbolTable)
{
    const std::string text =
        "count\t\tEQU 00003H\r\n"
        "entry\t\tEQU 08000H\n"
        "not a symbol line\n"
        "\n"
        "wide EQU 0x1234\n"
        "dollar equ $FF\n"
        "hash EQU #10\n"
        "plain EQU 42\n"
        "broken EQU 0ZZH\n"
        "last\t\tEQU 0FE07H";
    const std::vector<std::pair<std::string, std::uint32_t>> expected = {
        {"count", 3},   {"entry", 0x8000}, {"wide", 0x1234}, {"dollar", 0xFF},
        {"hash", 0x10}, {"plain", 42},     {"last", 0xFE07},
    };
    EXPECT_EQ(parse_symbol_table(text), expected);
}

TEST(CheckSymbols, LabelsAreSymbolsThatMoveOrLieInTheProgram)
{
    // count and limit are constants; aligned stays at 0x0200 at both origins
    // but lies within the program at both.
    const std::vector<std::pair<std::string, std::uint32_t>> low = {
        {"aligned", 0x200}, {"count", 3}, {"entry", 0}, {"limit", 0x4000}, {"table", 0x12}};
    const std::vector<std::pair<std::string, std::uint32_t>> high = {
        {"aligned", 0x200}, {"count", 3}, {"entry", 0x100}, {"limit", 0x4000}, {"table", 0x112}};
    const std::vector<Label> labels = find_labels(low, 0x201, high, 0x101);
    ASSERT_EQ(labels.size(), 3U);
    EXPECT_EQ(labels[0].name, "entry");
    EXPECT_EQ(labels[1].name, "table");
    EXPECT_EQ(labels[1].offset, 0x12U);
    EXPECT_EQ(labels[1].high_offset, 0x12);
    EXPECT_EQ(labels[2].name, "aligned");
    EXPECT_EQ(labels[2].high_offset, 0x100);
}

TEST(CheckSymbols, NamesTheNearestLabelBeforeAnOffset)
{
    const std::vector<Label> labels = {
        {"entry", 0x00, 0}, {"start", 0x10, 0x10}, {"table", 0x20, 0x20}};
    EXPECT_EQ(label_before(labels, 0x00), "entry");
    EXPECT_EQ(label_before(labels, 0x0F), "entry+15");
    EXPECT_EQ(label_before(labels, 0x10), "start");
    EXPECT_EQ(label_before(labels, 0x21), "table+1");
    const std::vector<Label> late = {{"late", 0x08, 0x08}};
    EXPECT_EQ(label_before(late, 0x07), "");
    EXPECT_EQ(label_before({}, 0x07), "");
}

}  // namespace
}  // namespace vorska

namespace vorska {
namespace {

TEST(CheckSymbols, ConstantsAreTheNamesSetWithEquDeflOrEquals)
{
    // A long line first: only its start is looked at, and the next line is
    // read as its own.
    const std::string long_line = "; " + std::string(10000, 'x') + " EQU 1\n";
    const std::string source = long_line +
                               "CPM EQU 0\n"
                               "count:\tequ 3\r\n"
                               "step DEFL step+1\n"
                               "width = 32\n"
                               "height=24\n"
                               "depth: =8\n"
                               "CPM EQU 1\n"  // a repeat
                               "entry: jr start\n"
                               "start ld a,count\n"
                               "\tEQU 5\n"  // no name before it
                               "msg: db \"x EQU 1\"\n"
                               "; note EQU 2\n"
                               "\n"
                               "last EQUAL 4";
    const std::vector<std::string> expected = {"CPM", "count", "depth", "height", "step", "width"};
    const FilePtr stream(fmemopen(const_cast<char*>(source.data()), source.size(), "r"));
    ASSERT_TRUE(stream);
    EXPECT_EQ(constant_names(stream.get()), expected);
}

}  // namespace
}  // namespace vorska
