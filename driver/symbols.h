// The symbol table the zmac front end leaves beside each image, and the
// labels of a source found in it.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace vorska
