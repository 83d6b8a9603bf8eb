/*
 * Turns text into numbers and numbers back into hexadecimal text. A page goes from parse_page
 * through parse_prefixed_number, which picks the base by the prefix, to parse_number, where the
 * digits and the limit are checked. A refusal travels back up the same way as an empty optional.
 * No state is kept between calls.
 */
#include "driver/common/page_argument.h"

#include <cstdio>

namespace vorska {
namespace {

constexpr std::string_view hex_prefixes[] = {"0x", "0X", "#", "$"};

}  // namespace

std::optional<unsigned> parse_number(std::string_view digits, unsigned base, unsigned limit)
{
    if (digits.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == hex_base && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == hex_base && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (digit >= base) {
            return std::nullopt;
        }
        // value * base + digit > limit, without overflowing on the way.
        if (digit > limit || value > (limit - digit) / base) {
            // With limit 255 in base 10, the 6 of 256 finds value 25 above (255 - 6) / 10 = 24 and
            // is refused; the last 5 of 255 finds 25 equal to (255 - 5) / 10 and passes. Testing
            // the digit first keeps limit - digit from wrapping below zero.
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

std::optional<unsigned> parse_prefixed_number(std::string_view text, unsigned limit)
{
    for (const std::string_view prefix : hex_prefixes) {
        if (text.starts_with(prefix)) {
            // A bare prefix leaves no digits, which parse_number refuses.
            return parse_number(text.substr(prefix.size()), hex_base, limit);
        }
    }
    return parse_number(text, decimal_base, limit);
}

std::optional<std::uint8_t> parse_page(std::string_view text)
{
    const std::optional<unsigned> page = parse_prefixed_number(text, max_page);
    // The cast loses nothing, as max_page fits in eight bits.
    return page ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*page)) : std::nullopt;
}

std::string invalid_page_text(std::string_view argument)
{
    return "page '" + std::string(argument) + "' is not a number from 0 to " +
           std::to_string(max_page) + ", decimal or hexadecimal after 0x, # or $";
}

std::string hex(unsigned value, int digits)
{
    char text[16];
    // The width is a minimum: 0x123 with 2 digits still gives 0x123.
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string byte_hex(unsigned value)
{
    return hex(value, 2);
}

std::string address_hex(std::size_t value)
{
    return hex(static_cast<unsigned>(value), 4);
}

}  // namespace vorska
