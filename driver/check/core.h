// The core of the relocation check: compares a source's images in memory and
// classifies what relocation gets wrong, without touching any file.
//
// A build marks the bytes that differ between the assembly at origin 0x0000
// and the one at 0x0100, and a loader adds the page to each of them.  That is
// exact only when every marked byte is the high byte of an address that
// moves with the origin.  The check assembles the source at further origins
// and names every byte where relocation and the assembler disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "driver/common/symbols.h"
#include "module/bytes.h"
#include "module/relocation_image.h"

namespace vorska {

// What an address high byte changes by between the two build origins.
constexpr std::uint8_t address_high_byte_step = 1;

struct LengthMismatch {
    std::uint32_t origin = 0;          // where the length differs from origin 0x0000's
    std::size_t length = 0;            // the program's length there
    std::size_t first_difference = 0;  // first offset where the two images differ
};

struct ByteMismatch {
    std::size_t offset = 0;  // from the module start
    unsigned page = 0;
    std::uint8_t relocated = 0;  // the byte as relocation gives it
    std::uint8_t assembled = 0;  // the byte as the assembler gives it
};

struct CheckFindings {
    std::vector<unsigned> pages;            // the pages compared
    std::vector<LengthMismatch> lengths;    // the origins where the length differs
    std::vector<std::size_t> not_plus_one;  // offsets that change by other than +1
    std::vector<ByteMismatch> mismatches;   // by page, then offset
    std::size_t marked = 0;                 // bytes the module relocates, from offset 10
    std::size_t org_line = 0;               // the ORG line each variant's origin is written into
    std::vector<OriginStays> origin_stays;  // assemblies whose labels did not move, by page
    std::vector<unsigned> no_symbol_table;  // pages whose assembly left no symbol table
    bool no_label = false;                  // no symbol moved and the program has no label
    std::optional<std::uint32_t> labels_origin;  // where the labels put the origin-0x0000
                                                 // assembly, when they did not move
    std::size_t module_size = 0;                 // the unpacked module file vorska would write
    HeaderCover header_cover;                    // what of the program the header lies over
};

// True when the module of the findings is larger than vorska writes.
bool module_too_large(const CheckFindings& findings);

// Builds in `module` the module of the images at origin 0x0000 (`low`) and
// 0x0100 (`high`), notes its size, what the header covers, the images'
// length difference and the bytes from offset 10 on that differ by other
// than +1; false when memory can't be had.
bool build_module_and_check(std::span<const std::uint8_t> low, std::span<const std::uint8_t> high,
                            Bytes& module, CheckFindings& findings);

// Compares `module` relocated to `page` with `assembled`, the source
// assembled at page * 256, and notes each difference from offset 10 on (bytes
// 0 to 9 lie under the module header).  False when memory can't be had.
bool check_page(std::span<const std::uint8_t> low, std::span<const std::uint8_t> module,
                unsigned page, std::span<const std::uint8_t> assembled, CheckFindings& findings);

// Notes whether the assembly meant for origin `page` * 256, with the symbol
// table `at_page`, lies that much above the one at origin 0x0000, with table
// `at_zero`: some symbol must sit exactly `page` * 256 higher (constants stay
// where they are).  `constants` are the names the source defines as
// constants, sorted: they are never named as labels that did not move.
void check_origin_moved(const SymbolTable& at_zero, const SymbolTable& at_page, unsigned page,
                        std::span<const std::string> constants, CheckFindings& findings);

// True when the findings hold no mismatch of any kind (an origin that did not
// move included) and the module is within vorska's size limit.
bool check_succeeded(const CheckFindings& findings);

// True when every assembly compared was shown by its labels to lie at its
// own origin.
bool origin_proved(const CheckFindings& findings);

}  // namespace vorska
