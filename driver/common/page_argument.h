// Numbers on command lines and in symbol tables, and the PAGE operand of the
// commands: a page of the Z80's address space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorska {

constexpr unsigned decimal_base = 10;
constexpr unsigned hex_base = 16;
// The highest page of the Z80's address space.
constexpr unsigned max_page = 255;

// The value of `digits` in `base` (10 or 16, either case of letter); nothing
// when it is empty, holds another character or exceeds `limit`, whatever
// `limit` is.
std::optional<unsigned> parse_number(std::string_view digits, unsigned base, unsigned limit);

// A number written as on the commands' command lines: hexadecimal after 0x,
// 0X, # or $, else decimal; nothing unless it is at most `limit`.
std::optional<unsigned> parse_prefixed_number(std::string_view text, unsigned limit);

// A page number: decimal, or hexadecimal after 0x, 0X, # or $; nothing
// unless it names a value from 0 to `max_page` and nothing else.
std::optional<std::uint8_t> parse_page(std::string_view text);

// What the commands say of a PAGE argument they refuse: "page '300' is not
// a number from 0 to 255, decimal or hexadecimal after 0x, # or $".
std::string invalid_page_text(std::string_view argument);

// "0x" and `value` in `digits` upper-case hexadecimal digits.
std::string hex(unsigned value, int digits);

// A byte or page as "0x12"; an address or offset as "0x1234".
std::string byte_hex(unsigned value);
std::string address_hex(std::size_t value);

}  // namespace vorska
