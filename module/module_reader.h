// Reading modules back: placing the code of an unpacked module at a page.
#pragma once

#include <cstdint>
#include <span>

#include "module/byte_io.h"
#include "module/format.h"

namespace vorska {

// The code image of the unpacked module file `module` (its header's
// code_size bytes, header included as stored) with `page` added, modulo 256,
// to every byte its bmap marks, in `code`: the code as loaded at origin
// page * 256.  False when `module` is shorter than its header says or
// memory can't be had.
bool relocate_module(std::span<const std::uint8_t> module, std::uint8_t page, Bytes& code);

}  // namespace vorska
