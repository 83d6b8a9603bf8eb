// Whole files read into memory, checked, and with a bound where the caller
// gives one.
#pragma once

#include <cstddef>
#include <cstdio>

#include "module/bytes.h"

namespace vorska {

// Reads the first `limit` bytes of `file` (fewer when it ends before) into
// `out`; false (errno set, `out` empty) when memory can't be had or a read
// fails.
bool read_at_most(std::FILE* file, std::size_t limit, Bytes& out);

enum class BoundedRead { complete, too_long, failed };

// Reads the file at `path` into `out` when it holds at most `limit` bytes,
// reading never more than `limit` + 1 of them: `too_long` then, with `out`
// empty.  `failed` (errno set, `out` empty) when it can't be opened or read
// or memory can't be had.
BoundedRead read_file_at_most(const char* path, std::size_t limit, Bytes& out);

// Reads the whole file at `path` into `out`; false when it can't be opened,
// read completely or memory for it can't be had.
bool read_whole_file(const char* path, Bytes& out);

}  // namespace vorska
