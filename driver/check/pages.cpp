/*
 * Works out the pages a program is checked at and writes page lists as text. A limit such as
 * highest_page gives bounds both the full list and the default set that chosen_pages can return; a
 * caller's own list is only sorted and freed of repeats.
 */
#include "driver/check/pages.h"

#include <algorithm>

#include "module/format.h"

namespace vorska {
std::vector<unsigned> chosen_pages(bool all_pages, std::span<const unsigned> pages,
                                   unsigned highest)
{
    if (all_pages) {
        std::vector<unsigned> every;
        for (unsigned page = 0; page <= highest; ++page) {
            every.push_back(page);
        }
        return every;
    }
    if (pages.empty()) {
        return default_pages(highest);
    }
    return sorted_unique(std::vector<unsigned>(pages.begin(), pages.end()));
}

std::optional<unsigned> highest_page(std::size_t length)
{
    if (length > address_space_size) {
        return std::nullopt;
    }
    const std::size_t highest = (address_space_size - length) / page_size;
    // For length 0 the division gives 256, one past the last page, hence the cap at 255; 257 bytes
    // give 254.
    return static_cast<unsigned>(std::min<std::size_t>(highest, address_space_pages - 1));
}

std::vector<unsigned> default_pages(unsigned highest)
{
    std::vector<unsigned> pages;
    for (const unsigned page : default_check_pages) {
        if (page <= highest) {
            pages.push_back(page);
        }
    }
    // No default page fits when highest is 0 or 1: the pages below it are taken here, and highest
    // itself is added next.
    if (pages.empty()) {
        for (unsigned page = 0; page < highest; ++page) {
            pages.push_back(page);
        }
    }
    // With highest 0x80 the list already ends in it.
    if (pages.empty() || pages.back() != highest) {
        pages.push_back(highest);
    }
    return pages;
}

std::string format_pages(std::span<const unsigned> pages)
{
    std::string text;
    for (std::size_t i = 0; i < pages.size();) {
        std::size_t last = i;
        // Only neighbours in the list are joined, so ranges need ascending pages.
        while (last + 1 < pages.size() && pages[last + 1] == pages[last] + 1) {
            ++last;
        }
        text += (text.empty() ? "" : ", ") + byte_hex(pages[i]);
        if (last > i) {
            text += "-" + byte_hex(pages[last]);
        }
        i = last + 1;
    }
    return text;
}

}  // namespace vorska
