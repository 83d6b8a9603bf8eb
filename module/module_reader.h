// Reading modules back: checking a module file in either form, unpacking it
// and placing its code at a page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "module/bytes.h"
#include "module/format.h"

namespace vorska {

// The two forms of a module file.  No header field tells them apart: an
// unpacked file is code_size + bmap_size bytes long, a packed file is as long
// as its file_size field says.
enum class ModuleForm { unpacked, packed };

// "unpacked" or "packed".
const char* module_form_name(ModuleForm form);

// One thing wrong with a module file: where it stops making sense, and what.
// The offset is a byte offset in the file as read, except for findings about
// the content of a packed file (warnings on the bmap), whose offsets are
// those of the unpacked module file.
struct ModuleProblem {
    std::size_t offset = 0;
    std::string message;  // one line, no final newline
};

// What read_module makes of the bytes of a module file.
struct ModuleReading {
    ModuleHeader header;                     // the four fields as stored in the file
    ModuleForm form = ModuleForm::unpacked;  // the reading taken
    bool ambiguous = false;                  // both readings hold; `form` is the one taken
    Bytes unpacked;                          // the unpacked module file (see read_module)
    std::uint16_t computed_checksum = 0;     // over `unpacked` from offset 16 on
    std::optional<ModuleProblem> error;      // set: the file is not a sound module
    std::vector<ModuleProblem> warnings;     // sound but worth telling
};

// Reads the module file `file`, packed or unpacked.  Without `error`,
// `unpacked` holds the unpacked module file exactly as the builder writes
// it: code_size + bmap_size bytes (the 10 header bytes for the empty module)
// with file_size back at its unpacked value.  With `error`, `unpacked` is
// filled only when the file decoded completely and the checksum alone is
// wrong, and is empty otherwise.  Never reads past `file`; a failed
// allocation is an error like any other.
ModuleReading read_module(std::span<const std::uint8_t> file);

// Where the program in the code image `code` ends: one past its last nonzero
// byte after the module header, or the end of the header when there is none.
std::size_t program_end(std::span<const std::uint8_t> code);

// The offsets of the code bytes that the bmap of the unpacked module file
// `module` marks, in ascending order, in `offsets`; false when `module` is
// shorter than its header says or memory can't be had.
bool relocated_offsets(std::span<const std::uint8_t> module, std::vector<std::size_t>& offsets);

// The code image of the unpacked module file `module` (its header's
// code_size bytes) with `page` added, modulo 256, to every byte its bmap
// marks from offset 10 on, in `code`: the code as loaded at origin
// page * 256.  Bytes 0 to 9 hold the header as stored.  False when `module`
// is shorter than its header says or memory can't be had.
bool relocate_module(std::span<const std::uint8_t> module, std::uint8_t page, Bytes& code);

}  // namespace vorska
