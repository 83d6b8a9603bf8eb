// The relocation check: proves that a source relocates by comparing its
// module, relocated to a page, with the source assembled at that page.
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
#include <string_view>
#include <utility>
#include <vector>

#include "driver/page_argument.h"
#include "module/byte_io.h"
#include "source/origin_variants.h"

namespace vorska {

// Exit statuses of the check.
constexpr int check_passed = 0;   // every checked page matches
constexpr int check_failed = 1;   // some byte or length does not
constexpr int check_not_run = 2;  // usage, no source, no image from the assembler

constexpr unsigned page_count = 256;
constexpr std::uint32_t address_space_size = 0x10000;
constexpr unsigned high_build_page = 1;  // the high variant's origin, 0x0100

// The variant assembled at each check page, one page after the other.
constexpr const char* page_variant_path = "3.a";
constexpr const char* page_image_path = "3.bin";
// Symbol tables the front end leaves beside the images of the build variants.
constexpr const char* low_symbols_path = "1.lst";
constexpr const char* high_symbols_path = "2.lst";

constexpr const char* check_work_files[] = {"1.a",   "2.a",   "3.a",   "1.bin", "2.bin",
                                            "3.bin", "1.lst", "2.lst", "3.lst"};

struct CheckOptions {
    std::string source_path;
    std::vector<unsigned> pages;  // explicit PAGE arguments; empty for the default set
    bool all_pages = false;
    bool help = false;
    bool version = false;
};

// Parses the command line with getopt_long into `options`; false with a
// message in `error` on a usage error.
bool parse_check_command_line(int argc, char** argv, CheckOptions& options, std::string& error);

// The highest page at which `length` bytes end at or below 0x10000, or
// nothing when there is none.
std::optional<unsigned> highest_page(std::size_t length);

// The pages checked without PAGE arguments: an even and an odd page above 1,
// both sides of 0x8000 and the highest page `highest`; all pages up to
// `highest` when it is below 2.
std::vector<unsigned> default_pages(unsigned highest);

// The symbols of a front-end symbol table: lines "NAME EQU VALUE" with VALUE
// as 0ABCDH, 0x, $, # or decimal; other lines are passed over.
std::vector<std::pair<std::string, std::uint32_t>> parse_symbol_table(std::string_view text);

struct Label {
    std::string name;
    std::uint32_t offset = 0;      // from the program start, at origin 0x0000
    std::int64_t high_offset = 0;  // from the program start, at origin 0x0100
};

// The labels of a source, ordered by offset: the symbols of the table `low`
// of the origin-0x0000 assembly (`low_length` bytes) that the table `high`
// of the origin-0x0100 one (`high_length` bytes) gives another value, or
// that lie within the program at both origins; constants are left out.
std::vector<Label> find_labels(std::span<const std::pair<std::string, std::uint32_t>> low,
                               std::size_t low_length,
                               std::span<const std::pair<std::string, std::uint32_t>> high,
                               std::size_t high_length);

// "name" or "name+N" for the nearest label at or before `offset`; empty when
// there is none.
std::string label_before(std::span<const Label> labels, std::size_t offset);

// Pages as a list of ranges: "0x02-0x03, 0x7F-0x80, 0xFF".
std::string format_pages(std::span<const unsigned> pages);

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
};

// Builds in `module` the module of the images at origin 0x0000 (`low`) and
// 0x0100 (`high`) and notes their length difference and the bytes from
// offset 10 on that differ by other than +1; false when memory can't be had.
bool check_build_images(std::span<const std::uint8_t> low, std::span<const std::uint8_t> high,
                        Bytes& module, CheckFindings& findings);

// Compares `module` relocated to `page` with `assembled`, the source
// assembled at page * 256, and notes each difference from offset 10 on (bytes
// 0 to 9 lie under the module header).  False when memory can't be had.
bool check_page(std::span<const std::uint8_t> low, std::span<const std::uint8_t> module,
                unsigned page, std::span<const std::uint8_t> assembled, CheckFindings& findings);

// True when the findings hold no mismatch of any kind.
bool check_succeeded(const CheckFindings& findings);

// The report of the check of `source_path` in lines for the programmer.
std::string format_check_report(std::string_view source_path, std::span<const std::uint8_t> low,
                                std::span<const std::uint8_t> high, const CheckFindings& findings,
                                std::span<const Label> labels);

// True when `source_path` is one of the check's work files, by identity.
bool is_check_work_file(const std::string& source_path);

// Deletes the check's work files, passing over any that can't be deleted.
void remove_check_work_files();

// Runs the check of `options`: assembles the variants in the current
// directory, prints the report and gives the exit status.
int run_check(const CheckOptions& options);

// The whole command: options, --help, --version, the check; gives the exit
// status.
int run_vorska_check(int argc, char** argv);

}  // namespace vorska
