// The zero-run packer: the packed form of a module file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/bytes.h"
#include "module/format.h"

namespace vorska {

// The packed form of the `size` bytes of an unpacked module file at
// `module`, its packed length stored in bytes 2 and 3, in `packed`; false
// when memory for it can't be had.
bool pack_module_bytes(const std::uint8_t* module, std::size_t size, Bytes& packed);

}  // namespace vorska
