// The symbol table the zmac front end leaves beside each image, and whether
// its labels moved with the origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorska {

// The symbol table the assembler left beside one image.
struct SymbolTable {
    bool written = false;  // false when the assembler left none
    std::vector<std::pair<std::string, std::uint32_t>> symbols;
};

// An assembly whose labels did not move with the origin of its ORG line.
struct OriginStays {
    unsigned page = 0;          // the assembly meant for origin page * 256
    std::string label;          // a label that did not move there
    std::uint32_t at_zero = 0;  // its value in the assembly at origin 0x0000
    std::uint32_t at_page = 0;  // its value in the assembly at the page
};

// The symbol table the assembler left at `path`; not written when there is
// none.
SymbolTable read_symbol_table(const char* path);

// Whether the assembly meant for origin `page` * 256, with the symbol table
// `at_page`, lies that much above the one at origin 0x0000, with `at_zero`.
struct OriginMove {
    bool tables = false;  // both assemblies left a symbol table
    bool moved = false;   // some symbol sits exactly `page` * 256 higher
    // Otherwise the label named as not moving (the lowest that stayed put,
    // else the lowest), none when the tables hold no label but constants.
    std::optional<OriginStays> stays;
    std::optional<std::uint32_t> lowest;  // the lowest such label's value at 0x0000
};

// The move of the origin between the two tables; `constants` are the names
// the source defines as constants, sorted: they are never named as labels.
OriginMove origin_move(const SymbolTable& at_zero, const SymbolTable& at_page, unsigned page,
                       std::span<const std::string> constants);

// The symbols of a front-end symbol table: lines "NAME EQU VALUE" with VALUE
// as 0ABCDH, 0x, $, # or decimal; other lines are passed over.
std::vector<std::pair<std::string, std::uint32_t>> parse_symbol_table(std::string_view text);

// The name that a line of source defines as a constant: its first word (a
// trailing ":" left off) when the next word is EQU or DEFL, in any case, or
// when "=" follows it; empty for any other line.
std::string_view constant_defined_by(std::string_view line);

// The names that the lines of the stream `source`, read to its end, define
// as constants, sorted without repeats; only the first
// `constant_line_start` characters of a line can define one, so a long line
// costs no memory.
constexpr std::size_t constant_line_start = 256;
std::vector<std::string> constant_names(std::FILE* source);

}  // namespace vorska
