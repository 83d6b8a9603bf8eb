// The zero-run packer: rewrites a module file in its packed form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/byte_io.h"
#include "module/format.h"

namespace vorska {

// The packed form of the `size` bytes of an unpacked module file at
// `module`, its packed length stored in bytes 2 and 3, in `packed`; false
// when memory for it can't be had.
bool pack_module_bytes(const std::uint8_t* module, std::size_t size, Bytes& packed);

// Packs the module file at `module_path`, `file_size` bytes unpacked, in
// place and prints its packed length.  False when the file can't be read
// completely, rewritten or closed, or memory can't be had; prints nothing
// then.
bool pack_zero_runs(const char* module_path, long file_size);

}  // namespace vorska
