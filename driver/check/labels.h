// The labels of a source: the symbols of the two build assemblies that move
// with the origin or lie within the program, and the label an offset is
// named by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorska {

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
