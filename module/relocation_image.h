// The relocation image writer: compares the low image (origin 0x0000) with
// the high image (origin 0x0100) and makes the unpacked module file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "module/bytes.h"
#include "module/format.h"

namespace vorska {

// Sets in `bmap` the bit of every byte of `low` that differs from the byte
// of `high` at the same index; a byte past the end of `high` always differs.
// `bmap` holds a bit for each byte of `low`.
void mark_differences(std::span<const std::uint8_t> low, std::span<const std::uint8_t> high,
                      std::uint8_t* bmap);

// The header of a module of `length` image bytes whose summed bytes (code
// from index 16 and bmap) add up to `sum`.
ModuleHeader make_module_header(std::uint64_t length, std::uint64_t sum);

// The unpacked module file made from `low` and `high`, in `module`; false
// when memory for it can't be had.
bool make_module_image(std::span<const std::uint8_t> low, std::span<const std::uint8_t> high,
                       Bytes& module);

// What the module header would lay over of a program: the module keeps
// none of code bytes 0 to 9, so only the two bytes of a jump over the
// reserved prefix may stand there.
struct HeaderCover {
    std::size_t code_bytes = 0;       // bytes 2 to 9 of `low` that are not zero
    std::size_t relocated_bytes = 0;  // bytes 0 to 9 that differ between `low` and `high`
};

// What the header covers of the program assembled as `low` and `high`.
HeaderCover header_cover(std::span<const std::uint8_t> low, std::span<const std::uint8_t> high);

}  // namespace vorska
