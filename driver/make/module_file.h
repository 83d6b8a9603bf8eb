// The build's module file: the assembled images read, the module written
// and packed in place, with the lines each stage prints.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "module/relocation_image.h"

namespace vorska {

// Reads the low image at `low_path` and the high image at `high_path`,
// prints the three size lines on `out` and writes the unpacked module file at
// `module_path` through an OutputFile, so that a failure leaves any earlier
// module as it was.  Gives back the file size at full width, or nothing when
// the low image is not a regular file or is longer than `address_space_size`
// (then before a size line, a byte written or memory for it), a file can't be
// opened, read, written or closed, or memory can't be had; prints nothing of
// its own on failure, and puts "FILE: why" in `failure` when given.  Tells
// in `cover`, when given, what of the program the module header lays over.
std::optional<long> build_relocation_image(const char* low_path, const char* high_path,
                                           const char* module_path, std::FILE* out,
                                           std::string* failure = nullptr,
                                           HeaderCover* cover = nullptr);

// Packs the module file at `module_path`, `file_size` bytes unpacked, and
// prints its packed length on `out`; the packed form replaces the file once it is
// written whole.  False when the file can't be read completely, the packed
// form can't be written or closed, or memory can't be had; prints nothing
// then, puts "FILE: why" in `failure` when given, and the file stays as it was.
bool pack_zero_runs(const char* module_path, long file_size, std::FILE* out,
                    std::string* failure = nullptr);

}  // namespace vorska
