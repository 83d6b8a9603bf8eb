// The relocation image writer: compares the low image (origin 0x0000) with
// the high image (origin 0x0100) and makes the unpacked module file.
#pragma once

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

}  // namespace vorska
