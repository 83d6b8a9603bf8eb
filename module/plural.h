// Counts in messages: "1 byte", "2 bytes".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorska {

// `count` in decimal, a blank and `word`, with an "s" unless `count` is 1.
inline std::string plural(std::size_t count, std::string_view word)
{
    std::string text = std::to_string(count);
    text += ' ';
    text += word;
    if (count != 1) {
        text += 's';
    }
    return text;
}

}  // namespace vorska
