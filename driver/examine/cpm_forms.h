// A module written in the forms that CP/M systems load: a CP/M program
// (COM) that carries the loader and the packed module, a page relocatable
// file (PRL) as MP/M II runs it, and a CP/M 3 resident system extension
// (RSX).  Pure functions: the unpacked module in, the file's bytes out.
//
// PRL, by byte offset (the RSX is a PRL too):
//
//   offset            length      content
//   0                 1           0
//   1                 2           the code length L, little-endian
//   3                 3           0 (no extra memory asked for)
//   6                 250         0
//   256               L           the code as at origin 0x0100
//   256 + L           L / 8       bitmap: bit 0x80 >> (j % 8) of byte j / 8
//                                 set when code byte j is relocated
//   256 + L + L / 8   to 128      0, up to a whole 128-byte record
//
// The PRL's code is the module's code image, bytes 0-1 a JR to the entry at
// 16 and bytes 2-9 (the module header) zero, none of them marked.  The
// RSX's code is the page of loader/vorska_rsx.a (the RSX prefix, its name,
// the call of the module) followed by the same code as the PRL's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "module/bytes.h"
#include "module/format.h"

namespace vorska {

enum class CpmForm { com, prl, rsx };

constexpr std::uint16_t cpm_program_origin = 0x0100;  // where CP/M loads a COM
constexpr std::size_t cpm_memory_size = 0x10000;
constexpr std::size_t prl_header_size = 256;
constexpr std::size_t prl_code_length_offset = 1;
constexpr std::size_t cpm_record_size = 128;
constexpr std::size_t rsx_name_offset = 16;
constexpr std::size_t rsx_name_length = 8;
constexpr std::size_t rsx_prefix_size = 27;

// The 8 bytes of an RSX's name field for `name`: 1 to 8 characters of a
// CP/M file name (letters, taken in upper case, digits and the marks in
// `rsx_name_marks`), blank-padded; false with the reason in `error`.
constexpr std::string_view rsx_name_marks = "!#$&'-@^_`{}~";
bool rsx_name_field(std::string_view name, std::array<std::uint8_t, rsx_name_length>& field,
                    std::string& error);

// Writes `form` of the sound unpacked module file `module` into `out`
// (`rsx_name`, for the RSX only, as rsx_name_field takes it); false with
// the reason in `error` (one line) when the module can't take that form:
// an empty module, one too large for it, or an RSX name that can't be.
bool write_cpm_form(CpmForm form, std::span<const std::uint8_t> module, std::string_view rsx_name,
                    Bytes& out, std::string& error);

}  // namespace vorska
