// The pages vorska-check assembles a source at, and their text in reports.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/common/page_argument.h"

#include "module/format.h"

namespace vorska {

constexpr unsigned address_space_pages = 256;  // pages of the Z80's 64 KB

// The highest page at which `length` bytes end at or below 0x10000, or
// nothing when there is none.
std::optional<unsigned> highest_page(std::size_t length);

// The pages checked without PAGE arguments besides the highest.
constexpr unsigned default_check_pages[] = {0x02, 0x03, 0x7F, 0x80};

// The pages checked without PAGE arguments: an even and an odd page above 1,
// both sides of 0x8000 and the highest page `highest`; all pages up to
// `highest` when it is below 2.
std::vector<unsigned> default_pages(unsigned highest);

// The pages to check: every page up to `highest` with `all_pages`, else
// `pages` sorted without repeats, else the default set.
std::vector<unsigned> chosen_pages(bool all_pages, std::span<const unsigned> pages,
                                   unsigned highest);

// `values` in ascending order, each once: pages, offsets.
template <typename T>
std::vector<T> sorted_unique(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// Pages as a list of ranges: "0x02-0x03, 0x7F-0x80, 0xFF".
std::string format_pages(std::span<const unsigned> pages);

}  // namespace vorska
