/*
 * Reads a page operand by removing at most one prefix, which selects base 16, and then adding up
 * the digits.
 */
#include "driver/page_argument.h"

namespace vorska {
namespace {

constexpr unsigned max_page = 255;

}  // namespace

std::optional<std::uint8_t> parse_page(std::string_view text)
{
    int base = 10;
    // After one match the loop stops, so 0x0x1 leaves 0x1, whose x is no digit.
    for (const std::string_view prefix : {"0x", "0X", "#", "$"}) {
        if (text.starts_with(prefix)) {
            text.remove_prefix(prefix.size());
            base = 16;
            break;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * static_cast<unsigned>(base) + digit;
        // Tested after each digit, so value never passes 255 * 16 + 15 = 4095 and long texts can't
        // overflow it.
        if (value > max_page) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace vorska
