// Loading module files with vorska_load on the test machine: the loader's
// images, the example modules built by the builder's own stages, and one
// load with everything around it laid out so that nothing overlaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "z80/test_machine.h"

namespace vorska::testing {

// The two origins at which the build assembles the loader.  A destination
// of at most 16 KiB always leaves one of them free.
constexpr std::uint16_t loader_origins[] = {0x4000, 0xC000};

// Bytes below the loader's origin kept for the stack: the return address
// and the routine's own 16 bytes.
constexpr std::uint16_t loader_stack_room = 2 + 16;

// Instructions a load may take at most: far more than the largest module
// needs, few enough to stop a routine that runs away.
constexpr std::uint64_t load_step_limit = 2'000'000;

// The error codes of vorska_load.
constexpr std::uint8_t load_error_magic = 1;
constexpr std::uint8_t load_error_sizes = 2;
constexpr std::uint8_t load_error_fit = 3;
constexpr std::uint8_t load_error_stream = 4;
constexpr std::uint8_t load_error_checksum = 5;

// The loader assembled at `origin` (one of loader_origins).
const Bytes& loader_image(std::uint16_t origin);

// The module file `file` with `file_size` put in its header's file-size field.
Bytes with_file_size(Bytes file, std::size_t file_size);

// An example program, its module in both forms, built from images of the
// real assembler by the builder's own stages.
struct ExampleModule {
    std::string name;
    std::string source;  // as it stands in examples/
    Bytes image;         // assembled at origin 0
    Bytes unpacked;
    Bytes packed;
};

// The names of the examples of examples/, without building them.
std::vector<std::string> example_names();

// Every example of examples/, built once.
const std::vector<ExampleModule>& example_modules();

// The example of examples/NAME, built once; throws when there is none.
const ExampleModule& example_module(const std::string& name);

// The example's image as the assembler makes it at origin `page` * 256.
Bytes example_image_at(const ExampleModule& example, unsigned page);

// The pages at which `unpacked_size` bytes fit below 0x10000.
std::vector<unsigned> fitting_pages(std::size_t unpacked_size);

// Registers the routine must keep, with values that show a change.
Registers kept_registers();

struct Load {
    std::unique_ptr<Machine> machine;
    Bytes before;  // memory just before the call
    RunResult result;
    std::uint16_t file_address = 0;
    std::uint16_t loader_origin = 0;
    std::uint16_t entry_sp = 0;  // SP on entry, the return address on top
};

// Loads `file`, placed at `file_address` (or, when that is negative, at the
// first page where it overlaps neither the destination of `reserve` bytes at
// page * 256 nor the loader and its stack), to `page`.  `fill` is the value
// of all memory before; `profile` counts T-states by address.
Load load_module(const Bytes& file, unsigned page, std::size_t reserve, long file_address = -1,
                 std::uint8_t fill = 0x76, bool profile = false);

// A CP/M program run on the test machine: `program` at 0x0100 and called
// there, the BDOS at `top` and the stack below it, all other memory `fill`
// before; the console script `input`, key polls answered from the
// `polls_before_key`th on.
struct CpmProgramRun {
    Stop stop = Stop::step_limit;
    std::string output;
    std::unique_ptr<Machine> machine;
};
CpmProgramRun run_cpm_program(
    const Bytes& program, std::uint16_t top, const std::string& input = "",
    std::size_t polls_before_key = std::numeric_limits<std::size_t>::max(),
    std::uint8_t fill = 0x76);

// The carry flag and A of a finished load.
bool carry_of(const Load& load);
std::uint8_t a_of(const Load& load);

}  // namespace vorska::testing
