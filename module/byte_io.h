// Checked byte I/O shared by the stages: every allocation, write, flush and
// close is tested, and a failure is a result, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace vorska {

using Bytes = std::vector<std::uint8_t>;

// Resizes `bytes` to `size`, zero-filling new bytes; false when the memory
// can't be had.
bool try_resize(Bytes& bytes, std::size_t size);

// Reads the whole file at `path` into `out`; false when it can't be opened,
// read completely or memory for it can't be had.
bool read_whole_file(const char* path, Bytes& out);

// Writes `size` bytes to `file`; false on a short write.
bool write_bytes(std::FILE* file, const void* data, std::size_t size);

// Flushes and closes `file`; false when the flush, an earlier write or the
// close failed.  The file is closed in every case.
bool close_checked(std::FILE* file);

// Creates or empties the file at `path` and writes `size` bytes to it; false
// when it can't be created, written completely or closed.
bool write_whole_file(const char* path, const void* data, std::size_t size);

}  // namespace vorska
