// Program-like module images made from a seed: stretches of code and
// address tables, where the bytes that depend on the origin lie, between
// stretches of data (text, graphics, tables with zeros, zero buffers), in
// proportions chosen to give a module the statistics of a kind of program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "test_support.h"

namespace vorska::testing {

// The statistics a made module aims at.
struct ProgramShape {
    std::string name;
    std::size_t code_bytes = 0;  // the low image's length
    double marks_per_kib = 0;    // bytes that depend on the origin, per 1024
    double zero_share = 0;       // of the code image's bytes, 0 to 1
    double bmap_zero_share = 0;  // of the bmap's bytes, 0 to 1
};

// What a module holds, counted.
struct ModuleStatistics {
    std::size_t code_size = 0;
    std::size_t marks = 0;
    double marks_per_kib = 0;
    double zero_share = 0;  // of the code image, its zero fill included
    double bmap_zero_share = 0;
};

// The low image (origin 0) and the high one (origin 0x100) of a program
// of `shape`, the same for the same `seed`.
void make_program_pair(const ProgramShape& shape, std::uint32_t seed, Bytes& low, Bytes& high);

// The unpacked module of a program of `shape` made from `seed`.
Bytes make_program_module(const ProgramShape& shape, std::uint32_t seed);

// The statistics of the unpacked module `module`.
ModuleStatistics module_statistics(const Bytes& module);

}  // namespace vorska::testing
