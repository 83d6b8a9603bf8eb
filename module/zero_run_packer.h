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

// Packs the module file at `module_path`, `file_size` bytes unpacked, and
// prints its packed length; the packed form replaces the file once it is
// written whole.  False when the file can't be read completely, the packed
// form can't be written or closed, or memory can't be had; prints nothing
// then, and the file stays as it was.
bool pack_zero_runs(const char* module_path, long file_size);

}  // namespace vorska
