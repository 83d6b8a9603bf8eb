// The build's module file: the assembled images read, the module written
// and packed in place, with the lines each stage prints.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "driver/common/file_io.h"
#include "module/bytes.h"
#include "module/relocation_image.h"

namespace vorska {

// An unpacked module written whole into a new file beside the module file,
// not yet in its place, and the bytes it holds.
struct WrittenModule {
    OutputFile file;     // finished; place_module renames it over the module file
    Bytes bytes;         // the unpacked module as the file holds it
    long file_size = 0;  // its size at full width
};

// The packed form of a WrittenModule, written whole beside the module file
// and not yet in its place.
struct PackedModule {
    OutputFile file;       // finished; place_module renames it over the module file
    std::size_t size = 0;  // its length
};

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

// build_relocation_image up to the module's place: the same lines printed and
// the same failures, but the module is left whole beside the module file in
// `written`, and the earlier module stays until place_module.  False with
// "FILE: why" in `failure`; nothing of the new file is left then.
bool write_module_beside(const char* low_path, const char* high_path, const char* module_path,
                         std::FILE* out, WrittenModule& written, std::string& failure,
                         HeaderCover& cover);

// Writes the packed form of `written` into `packed`, a new file beside the
// module file `module_path` with the mode of `written`'s, without printing
// anything; false with "FILE: why" in `failure` when memory can't be had or
// the file can't be created, written or closed, nothing of it left then.
bool write_packed_beside(const char* module_path, const WrittenModule& written,
                         PackedModule& packed, std::string& failure);

// Renames the new file `file` (of a WrittenModule or a PackedModule) over the
// module file `module_path`; false with "FILE: why" in `failure`, the new
// file then removed and any earlier module as it was.
bool place_module(const char* module_path, OutputFile& file, std::string& failure);

// Prints the packed length line of `packed` on `out`.
void print_packed_size(std::FILE* out, const PackedModule& packed);

// Packs the module file at `module_path`, `file_size` bytes unpacked, and
// prints its packed length on `out`; the packed form replaces the file once it is
// written whole.  False when the file can't be read completely, the packed
// form can't be written or closed, or memory can't be had; prints nothing
// then, puts "FILE: why" in `failure` when given, and the file stays as it was.
bool pack_zero_runs(const char* module_path, long file_size, std::FILE* out,
                    std::string* failure = nullptr);

}  // namespace vorska
