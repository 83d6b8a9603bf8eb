// Byte buffers whose allocation is a result, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorska {

using Bytes = std::vector<std::uint8_t>;

// Resizes `bytes` to `size`, zero-filling new bytes; false when the memory
// can't be had.
bool try_resize(Bytes& bytes, std::size_t size);

}  // namespace vorska
