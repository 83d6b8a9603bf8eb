// The symbol table the zmac front end leaves beside each image, and the
// labels of a source found in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorska {

// The symbols of a front-end symbol table: lines "NAME EQU VALUE" with VALUE
// as 0ABCDH, 0x, $, # or decimal; other lines are passed over.
std::vector<std::pair<std::string, std::uint32_t>> parse_symbol_table(std::string_view text);

struct Label {
    std::string name;
    std::uint32_t offset = 0;      // from the program start, at origin 0x0000
    std::int64_t high_offset = 0;  // from the program start, at origin 0x0100
};

// The labels of a source, ordered by offset: the symbols of the table `low`
// of the origin-0x0000 assembly (`low_length` bytes) that the table `high`
// of the origin-0x0100 one (`high_length` bytes) gives another value, or
// that lie within the program at both origins; constants are left out.
std::vector<Label> find_labels(std::span<const std::pair<std::string, std::uint32_t>> low,
                               std::size_t low_length,
                               std::span<const std::pair<std::string, std::uint32_t>> high,
                               std::size_t high_length);

// "name" or "name+N" for the nearest label at or before `offset`; empty when
// there is none.
std::string label_before(std::span<const Label> labels, std::size_t offset);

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
