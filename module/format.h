// The module file format: one definition for the writer and the reader.
//
// Unpacked module file, by byte offset:
//
//   offset      length          content
//   0           2               magic: 0x4C 0x30 ("L0")
//   2           2               file_size, little-endian: code_size + bmap_size
//                               (in the packed form: the packed length)
//   4           2               code_size: code image length, a multiple of 256
//   6           2               bmap_size: code_size / 8
//   8           2               checksum: sum mod 65536 of every byte from
//                               offset 16 to the end of the unpacked file
//   10          6               code image bytes 10..15, as assembled
//   16          code_size - 16  code image bytes 16.., then zero fill
//   code_size   bmap_size       bmap: bit (0x80 >> (j % 8)) of byte j / 8 is
//                               set when code byte j depends on the origin
//
// Bytes 0..15 are the reserved prefix: never summed, never packed.  Bytes 0..9
// of the code image are lost under the header.  The empty module (an empty
// code image) is the 10 header bytes alone, all of its fields zero.
//
// Packed form: the reserved prefix as it stands, file_size holding the packed
// length; from offset 16 a stream of tokens, where a byte 0x01..0xFF stands
// for itself and a pair 0x00 n stands for n zero bytes (n = 0 means 256).
// Every maximal run of L zeros is written as L / 256 pairs 00 00 and, when
// L % 256 is not 0, one pair 00 (L % 256).  The border between code image and
// bmap does not end a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorska {

constexpr std::uint8_t module_magic_0 = 0x4C;  // 'L'
constexpr std::uint8_t module_magic_1 = 0x30;  // '0'

constexpr std::size_t header_size = 10;
constexpr std::size_t reserved_prefix_size = 16;
// A source's first two bytes may be its jump over the rest of the prefix
// (`jr start`): the only code the header may cover.
constexpr std::size_t prefix_jump_size = 2;
constexpr std::size_t page_size = 256;
constexpr std::size_t bits_per_bmap_byte = 8;

constexpr std::size_t magic_offset = 0;
constexpr std::size_t file_size_offset = 2;
constexpr std::size_t code_size_offset = 4;
constexpr std::size_t bmap_size_offset = 6;
constexpr std::size_t checksum_offset = 8;

// Largest unpacked module a build accepts: 56 pages of code and their bmap
// (16128 bytes) pass, 57 pages (16416 bytes) do not.
constexpr long max_module_size = 16384;

// The Z80's address space: no assembled image is longer, and one that is
// is refused before anything is written or allocated for it.
constexpr std::uint32_t address_space_size = 0x10000;

// A run pair: the zero byte that opens it and the count that stands for 256.
constexpr std::uint8_t run_pair_mark = 0x00;
constexpr std::size_t max_run_length = 256;

// The largest code image a header can describe: 255 pages, code_size 0xFF00.
constexpr std::size_t max_code_pages = 255;
constexpr std::size_t max_unpacked_module_size =
    max_code_pages * page_size + max_code_pages * page_size / bits_per_bmap_byte;

// The longest packed form of an unpacked module of `size` bytes: a lone
// zero on every other byte after the prefix, starting and ending with one,
// so three bytes for two and a pair for the last zero.
constexpr std::size_t largest_packed_length(std::size_t size)
{
    return size <= reserved_prefix_size
               ? size
               : reserved_prefix_size + (3 * (size - reserved_prefix_size) + 1) / 2;
}

// No module file, packed or not, is longer than this.
constexpr std::size_t max_module_file_length = largest_packed_length(max_unpacked_module_size);

struct ModuleHeader {
    std::uint16_t file_size = 0;
    std::uint16_t code_size = 0;
    std::uint16_t bmap_size = 0;
    std::uint16_t checksum = 0;
};

// The sizes of a module at full width, for an image of `length` bytes.
struct ModuleSizes {
    std::uint64_t code_size = 0;  // length rounded up to whole pages
    std::uint64_t bmap_size = 0;  // code_size / 8
    std::uint64_t file_size = 0;  // code_size + bmap_size
};

// The sizes of the module made from a low image of `length` bytes.
constexpr ModuleSizes module_sizes(std::uint64_t length)
{
    ModuleSizes sizes;
    sizes.code_size = (length + page_size - 1) / page_size * page_size;
    sizes.bmap_size = sizes.code_size / bits_per_bmap_byte;
    sizes.file_size = sizes.code_size + sizes.bmap_size;
    return sizes;
}

// The length of the file that holds an unpacked module of `file_size`
// bytes: the empty module's file is its 10 header bytes.
constexpr std::size_t stored_module_length(std::uint64_t file_size)
{
    return file_size == 0 ? header_size : static_cast<std::size_t>(file_size);
}

// The bmap bit of code byte `index` within its bmap byte.
constexpr std::uint8_t bmap_bit(std::uint64_t index)
{
    return static_cast<std::uint8_t>(0x80U >> (index % bits_per_bmap_byte));
}

// True when the bmap at `bmap` marks code byte `index`.
constexpr bool is_marked(const std::uint8_t* bmap, std::uint64_t index)
{
    return (bmap[index / bits_per_bmap_byte] & bmap_bit(index)) != 0;
}

// The checksum of the unpacked module file `module`: the sum, modulo 65536,
// of its bytes from offset 16 on (0 for a file no longer than the prefix).
inline std::uint16_t module_checksum(std::span<const std::uint8_t> module)
{
    std::uint16_t sum = 0;
    for (std::size_t j = reserved_prefix_size; j < module.size(); ++j) {
        sum = static_cast<std::uint16_t>(sum + module[j]);
    }
    return sum;
}

// Writes the low 16 bits of `value` at `out`, bits 0..7 first.
inline void put_le16(std::uint8_t* out, std::uint64_t value)
{
    out[0] = static_cast<std::uint8_t>(value & 0xFFU);
    out[1] = static_cast<std::uint8_t>((value >> 8) & 0xFFU);
}

// Reads a 16-bit little-endian value at `in`.
inline std::uint16_t get_le16(const std::uint8_t* in)
{
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

// Writes the 10 header bytes of `header` at `out`, in field order.
inline void put_module_header(std::uint8_t* out, const ModuleHeader& header)
{
    out[magic_offset] = module_magic_0;
    out[magic_offset + 1] = module_magic_1;
    put_le16(out + file_size_offset, header.file_size);
    put_le16(out + code_size_offset, header.code_size);
    put_le16(out + bmap_size_offset, header.bmap_size);
    put_le16(out + checksum_offset, header.checksum);
}

// Reads the four size fields of the 10 header bytes at `in`; the magic is
// left to the caller to check.
inline ModuleHeader get_module_header(const std::uint8_t* in)
{
    ModuleHeader header;
    header.file_size = get_le16(in + file_size_offset);
    header.code_size = get_le16(in + code_size_offset);
    header.bmap_size = get_le16(in + bmap_size_offset);
    header.checksum = get_le16(in + checksum_offset);
    return header;
}

// True when the two bytes at `in` are the module magic.
inline bool has_module_magic(const std::uint8_t* in)
{
    return in[0] == module_magic_0 && in[1] == module_magic_1;
}

}  // namespace vorska
