#include "driver/examine/cpm_forms.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cpm_code.h"
#include "module/module_reader.h"
#include "module/zero_run_packer.h"

namespace vorska {
namespace {

// The PRL's code starts at 0x0100: its relocated bytes are at page 1 and
// the module inside an RSX, after the RSX's own page, at page 2.
constexpr std::uint8_t prl_code_page = 1;
constexpr std::size_t rsx_page_size = sizeof vorska_rsx_at_0100;
static_assert(rsx_page_size == page_size && sizeof vorska_rsx_at_0000 == page_size,
              "the RSX's first page is one page at both origins");
static_assert(rsx_name_offset + rsx_name_length <= rsx_prefix_size);

// Bytes 0-1 of the code: JR to the module's entry at offset 16.
constexpr std::uint8_t jr_opcode = 0x18;
constexpr std::uint8_t jr_to_entry = reserved_prefix_size - 2;

// The module's code for a PRL, relocated to `page`, its bytes 0-1 a jump to
// the entry and 2-9 zero, appended to `code`; its bitmap, the marks of
// bytes 0-9 cleared, appended to `bitmap`.
bool append_module_code(std::span<const std::uint8_t> module, std::uint8_t page, Bytes& code,
                        Bytes& bitmap)
{
    const ModuleHeader header = get_module_header(module.data());
    Bytes relocated;
    if (!relocate_module(module, page, relocated)) {
        return false;
    }
    relocated[0] = jr_opcode;
    relocated[1] = jr_to_entry;
    std::fill(relocated.begin() + 2, relocated.begin() + header_size, 0);
    const std::size_t start = bitmap.size();
    const auto bmap = module.subspan(header.code_size, header.bmap_size);
    if (!try_resize(code, code.size() + relocated.size()) ||
        !try_resize(bitmap, start + bmap.size())) {
        return false;
    }
    std::copy(relocated.begin(), relocated.end(), code.end() - static_cast<long>(relocated.size()));
    std::copy(bmap.begin(), bmap.end(), bitmap.begin() + static_cast<long>(start));
    for (std::size_t j = 0; j < header_size; ++j) {
        bitmap[start + j / bits_per_bmap_byte] &= static_cast<std::uint8_t>(~bmap_bit(j));
    }
    return true;
}

// A PRL file of `code` and its `bitmap`.
bool make_prl(const Bytes& code, const Bytes& bitmap, Bytes& out)
{
    const std::size_t length = prl_header_size + code.size() + bitmap.size();
    const std::size_t padded = (length + cpm_record_size - 1) / cpm_record_size * cpm_record_size;
    if (!try_resize(out, padded)) {
        return false;
    }
    std::fill(out.begin(), out.end(), 0);
    put_le16(out.data() + prl_code_length_offset, code.size());
    std::copy(code.begin(), code.end(), out.begin() + prl_header_size);
    std::copy(bitmap.begin(), bitmap.end(),
              out.begin() + static_cast<long>(prl_header_size + code.size()));
    return true;
}

// The RSX's first page with its name, and its bitmap: the bytes that differ
// between the page assembled at 0x0000 and at 0x0100.
bool append_rsx_page(const std::array<std::uint8_t, rsx_name_length>& field, Bytes& code,
                     Bytes& bitmap)
{
    if (!try_resize(code, rsx_page_size) ||
        !try_resize(bitmap, rsx_page_size / bits_per_bmap_byte)) {
        return false;
    }
    std::copy(std::begin(vorska_rsx_at_0100), std::end(vorska_rsx_at_0100), code.begin());
    std::copy(field.begin(), field.end(), code.begin() + rsx_name_offset);
    std::fill(bitmap.begin(), bitmap.end(), 0);
    for (std::size_t j = 0; j < rsx_page_size; ++j) {
        if (vorska_rsx_at_0000[j] != vorska_rsx_at_0100[j]) {
            bitmap[j / bits_per_bmap_byte] |= bmap_bit(j);
        }
    }
    return true;
}

// The memory a file of `length` bytes takes when it is loaded at 0x0100
// with `more` bytes after it.
std::size_t memory_from_origin(std::size_t length, std::size_t more)
{
    return cpm_program_origin + length + more;
}

bool too_large(const char* form, std::size_t needed, std::string& error)
{
    char text[160];
    std::snprintf(text, sizeof text,
                  "too large for %s: it needs %zu bytes of memory from 0x0000, more than 64 KiB",
                  form, needed);
    error = text;
    return false;
}

}  // namespace

bool rsx_name_field(std::string_view name, std::array<std::uint8_t, rsx_name_length>& field,
                    std::string& error)
{
    if (name.empty() || name.size() > rsx_name_length) {
        error = "an RSX name has 1 to 8 characters; '" + std::string(name) + "' has " +
                std::to_string(name.size());
        return false;
    }
    field.fill(' ');
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool allowed =
            c < 0x80 && (std::isalnum(c) != 0 ||
                         rsx_name_marks.find(static_cast<char>(c)) != std::string_view::npos);
        if (!allowed) {
            char text[32];
            std::snprintf(text, sizeof text, "0x%02X", c);
            error = "the RSX name '" + std::string(name) + "' holds " + text +
                    ", which is not a character of a CP/M name (letters, digits and " +
                    std::string(rsx_name_marks) + ")";
            return false;
        }
        field[i] = static_cast<std::uint8_t>(std::toupper(c));
    }
    return true;
}

bool write_cpm_form(CpmForm form, std::span<const std::uint8_t> module, std::string_view rsx_name,
                    Bytes& out, std::string& error)
{
    const ModuleHeader header = get_module_header(module.data());
    if (header.code_size == 0) {
        error = "an empty module has no code to run";
        return false;
    }
    const std::size_t loaded = std::size_t{header.code_size} + header.bmap_size;
    Bytes code;
    Bytes bitmap;
    switch (form) {
        case CpmForm::com: {
            // The packed form, unless packing saves nothing: a packed file
            // as long as the unpacked one would be read as unpacked.
            Bytes packed;
            if (!pack_module_bytes(module.data(), module.size(), packed)) {
                break;
            }
            const Bytes carried =
                packed.size() < module.size() ? packed : Bytes(module.begin(), module.end());
            const std::size_t length = sizeof vorska_com_at_0100 + carried.size();
            const std::size_t needed = memory_from_origin(length, loaded);
            if (needed > cpm_memory_size) {
                return too_large("a CP/M program", needed, error);
            }
            if (!try_resize(out, length)) {
                break;
            }
            std::copy(std::begin(vorska_com_at_0100), std::end(vorska_com_at_0100), out.begin());
            std::copy(carried.begin(), carried.end(),
                      out.begin() + static_cast<long>(sizeof vorska_com_at_0100));
            return true;
        }
        case CpmForm::prl:
            if (append_module_code(module, prl_code_page, code, bitmap) &&
                make_prl(code, bitmap, out)) {
                return true;
            }
            break;
        case CpmForm::rsx: {
            std::array<std::uint8_t, rsx_name_length> field{};
            if (!rsx_name_field(rsx_name, field, error)) {
                return false;
            }
            const std::size_t needed = memory_from_origin(rsx_page_size, header.code_size);
            if (needed > cpm_memory_size) {
                return too_large("an RSX", needed, error);
            }
            if (append_rsx_page(field, code, bitmap) &&
                append_module_code(module, prl_code_page + 1, code, bitmap) &&
                make_prl(code, bitmap, out)) {
                return true;
            }
            break;
        }
    }
    error = "out of memory";
    return false;
}

}  // namespace vorska
