// The PAGE operand of the commands: a page of the Z80's address space.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorska {

// A page number: decimal, or hexadecimal after 0x, 0X, # or $; nothing
// unless it names a value from 0 to 255 and nothing else.
std::optional<std::uint8_t> parse_page(std::string_view text);

}  // namespace vorska
