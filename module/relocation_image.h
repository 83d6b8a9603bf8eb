// The relocation image writer: compares the low image (origin 0x0000) with
// the high image (origin 0x0100) and writes the unpacked module file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "module/byte_io.h"
#include "module/format.h"

namespace vorska {

// Sets in `bmap` the bit of every byte of `low` (`low_size` bytes, the first
// at image index `first_index`) that differs from the byte of `high` at the
// same place; a byte past `high_size` always differs.  Gives back the sum of
// the low bytes at image index 16 or more.
std::uint64_t mark_differences_and_sum(const std::uint8_t* low, std::size_t low_size,
                                       const std::uint8_t* high, std::size_t high_size,
                                       std::uint64_t first_index, std::uint8_t* bmap);

// The header of a module of `length` image bytes whose summed bytes (code
// from index 16 and bmap) add up to `sum`.
ModuleHeader make_module_header(std::uint64_t length, std::uint64_t sum);

// The unpacked module file made from `low` and `high`, in `module`; false
// when memory for it can't be had.
bool make_module_image(std::span<const std::uint8_t> low, std::span<const std::uint8_t> high,
                       Bytes& module);

// Writes `header` over the first 10 bytes of the module file open for
// writing in `module`; false when it can't be positioned or written.
bool write_module_header(std::FILE* module, const ModuleHeader& header);

// Reads the low image at `low_path` and the high image at `high_path`,
// prints the three size lines and writes the unpacked module file at
// `module_path` through an OutputFile, so that a failure leaves any earlier
// module as it was.  Gives back the file size at full width, or nothing when
// the low image is not a regular file, a file can't be opened, read, written
// or closed, or memory can't be had; prints nothing of its own on failure.
std::optional<long> build_relocation_image(const char* low_path, const char* high_path,
                                           const char* module_path);

}  // namespace vorska
