// The benchmark set of the Z80 loader and its file layer: the example
// modules and program-like modules made from one seed, whose statistics
// span those of real programs: 5 to 190 marks per KiB, 3 to 95 % zero
// bytes, 20 to 97 % zero bmap bytes, 256 bytes to the largest module.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "module/format.h"
#include "module/zero_run_packer.h"
#include "z80/loader_fixture.h"
#include "z80/program_like.h"

namespace vorska::bench {

constexpr std::uint32_t set_seed = 0x5EED;
constexpr std::size_t largest_code = 56 * page_size;

// The made modules: kinds of programs, their code bytes, marks per KiB and
// shares of zero bytes and of zero bmap bytes.
inline const testing::ProgramShape made_shapes[] = {
    {"music player A", 2816, 142, 0.29, 0.27},
    {"CP/M CCP + BDOS", 5888, 189, 0.13, 0.21},
    {"music player B", 5376, 184, 0.33, 0.38},
    {"boot ROM monitor", 1024, 125, 0.03, 0.35},
    {"Spectrum game", 11264, 14, 0.29, 0.92},
    {"MSX game", 7936, 10, 0.17, 0.94},
    {"text library", 1792, 23, 0.58, 0.91},
    {"CP/M BIOS", 1536, 132, 0.69, 0.80},
    {"interrupt handler", 512, 58, 0.68, 0.77},
    {"tracker player", 6144, 5, 0.66, 0.97},
    {"small driver", 256, 90, 0.10, 0.50},
    {"system of 56 pages", largest_code, 190, 0.08, 0.20},
    {"program with buffers", 8192, 8, 0.95, 0.97},
    {"dense ROM", 4096, 170, 0.03, 0.20},
};

struct SetModule {
    std::string name;
    testing::Bytes unpacked;
    testing::Bytes packed;
};

// The whole set: the examples first, then the made modules.  Ends the
// program when a module can't be packed.
inline std::vector<SetModule> module_set()
{
    std::vector<SetModule> modules;
    for (const auto& example : testing::example_modules()) {
        modules.push_back(SetModule{"example " + example.name, example.unpacked, example.packed});
    }
    for (const testing::ProgramShape& shape : made_shapes) {
        SetModule module{shape.name, testing::make_program_module(shape, set_seed), {}};
        if (!pack_module_bytes(module.unpacked.data(), module.unpacked.size(), module.packed)) {
            std::fprintf(stderr, "can't pack %s\n", shape.name.c_str());
            std::exit(1);
        }
        modules.push_back(module);
    }
    return modules;
}

}  // namespace vorska::bench
