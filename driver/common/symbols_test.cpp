/*
 * Gives parse_symbol_table and constant_names small texts that mix lines they must accept with
 * near misses. Each test compares the whole result, so a line wrongly taken fails it just as a
 * line wrongly dropped does.
 */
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
    // The first line ends in CR LF and the last has no newline at all. 0ZZH must drop its line,
    // not read as 0.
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
    // In the order of the text, not sorted; #10 is hexadecimal, so 16, while a bare 42 is decimal.
    const std::vector<std::pair<std::string, std::uint32_t>> expected = {
        {"count", 3},   {"entry", 0x8000}, {"wide", 0x1234}, {"dollar", 0xFF},
        {"hash", 0x10}, {"plain", 42},     {"last", 0xFE07},
    };
    EXPECT_EQ(parse_symbol_table(text), expected);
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
    // EQUAL must not pass for EQU, and an EQU inside a string or a comment is not the second word
    // of its line.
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
    // Sorted by character code, so CPM comes before the lower-case names.
    const std::vector<std::string> expected = {"CPM", "count", "depth", "height", "step", "width"};
    // The stream reads the string's own buffer, so `source` has to outlive it.
    const FilePtr stream(fmemopen(const_cast<char*>(source.data()), source.size(), "r"));
    ASSERT_TRUE(stream);
    EXPECT_EQ(constant_names(stream.get()), expected);
}

}  // namespace
}  // namespace vorska
