// Loading module files from the test machine's disk with vorska_file: the
// layer's images and symbols, one call of an entry with everything around
// it laid out so that nothing overlaps, and the pages a file needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "z80/test_machine.h"

namespace vorska::testing {

// The origins at which the build assembles the layer (with vorska_load and
// vorska_fcb_name after it).  A region of memory given that leaves out one
// of them, with its FCB and stack below it, takes either.
constexpr std::uint16_t file_layer_origins[] = {0x0800, 0xE000};
// Below the origin: the FCB, then the stack down from the origin.
constexpr std::uint16_t file_fcb_below_origin = 0x80;
// The stack the layer may use below its return address, the BDOS's return
// address included, and the bytes the machine's BDOS overwrites below that.
constexpr std::uint16_t file_layer_stack = 22;

// The error codes of vorska_file beyond vorska_load's 1 to 5.
constexpr std::uint8_t file_error_not_found = 6;
constexpr std::uint8_t file_error_read = 7;
constexpr std::uint8_t file_error_large = 8;
constexpr std::uint8_t file_error_name = 9;

struct FileLayer {
    Bytes image;
    std::map<std::string, std::uint16_t> symbols;  // pasmo's, by name
};
const FileLayer& file_layer(std::uint16_t origin);

enum class FileEntry { at, below };

struct FileCall {
    std::unique_ptr<Machine> machine;
    Bytes before;  // memory just before the call
    RunResult result;
    std::uint16_t origin = 0;
    std::uint16_t fcb = 0;
    std::uint16_t entry_sp = 0;  // the return address lies here
};

// Calls vorska_file_at (A = `page`) or vorska_file_below (A = the lowest
// page) with B = `limit` and DE = an FCB of drive `drive` and the 11
// characters `name`, its bytes 12 to 35 `fcb_fill`, on a machine whose disk
// holds `files` and whose other memory is `fill`.  The layer lies at the
// origin that keeps out of page * 256 ... limit * 256 - 1.
FileCall call_file_layer(const std::vector<DiskFile>& files, std::uint8_t drive,
                         const std::string& name, FileEntry entry, unsigned page, unsigned limit,
                         std::uint8_t fill = 0x76, bool profile = false,
                         std::uint8_t fcb_fill = 0xE5);

// Calls the routine `symbol` of the layer at the origin of `origin` with
// `registers` (SP and PC set here) on a fresh machine filled with `fill`,
// `text` at 0x4000; the FCB, when one is used, at origin - 0x80.
FileCall call_file_routine(const std::string& symbol, Registers registers, const Bytes& text,
                           std::uint16_t origin = file_layer_origins[0], std::uint8_t fill = 0x76);

// The 11 characters of an FCB for "NAME.TYP".
std::string fcb_name(const std::string& name, const std::string& type);

// What vorska_file needs for the module file `file` (the bytes its header
// counts, no padding): the records it reads, the margin M by which the
// packed stream's writer comes nearer its reader than at the end, and the
// pages: with the file where it is read, ceil((code_size + bmap_size + M +
// the last record's bytes after the file) / 256); with the file moved up to
// end at the limit, the larger of ceil((code_size + bmap_size + M) / 256)
// and the read's ceil(records / 2).  One for the empty module.
struct FileNeeds {
    std::size_t records = 0;
    std::size_t margin = 0;
    std::size_t pages = 0;          // the file moved up: the least
    std::size_t pages_as_read = 0;  // the file where it was read
};
FileNeeds file_needs(const Bytes& file);

}  // namespace vorska::testing
