#include "z80/program_like.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "module/format.h"
#include "module/relocation_image.h"

namespace vorska::testing {
namespace {

// The image origins of a module's two assemblies are one page apart: a
// byte that depends on the origin is one more in the high image.
constexpr std::uint8_t high_image_step = 1;

// Zero bytes in code come from immediates 0 and from addresses: one in
// this many immediates is 0.
constexpr int zero_immediate_in = 10;
// Marked stretches and data stretches alternate; their mean length.
constexpr double mean_stretch = 160;
// The zero share the code stretches have by themselves, about.
constexpr double code_zero_share = 0.05;
// Candidate shares of marked stretches tried to meet the bmap's zeros.
constexpr int share_steps = 40;
// Rounds that bring the data's zeros to the shape's zero share.
constexpr int zero_rounds = 3;

// A program being made: its shape, the proportions chosen for it, and the
// bytes and marks so far.
struct Making {
    const ProgramShape& shape;
    std::mt19937 random;
    double marked_share = 0;  // of the bytes, in stretches of code
    double data_zero = 0;     // share of zeros in the data stretches
    std::size_t marks = 0;
    std::size_t code_bytes = 0;  // made in code stretches so far
    std::size_t data_bytes = 0;
    Bytes low;
    std::vector<bool> marked;
};

double uniform(Making& m)
{
    return std::uniform_real_distribution<double>(0, 1)(m.random);
}

std::uint8_t any_byte(Making& m)
{
    return static_cast<std::uint8_t>(m.random() & 0xFF);
}

std::uint8_t nonzero_byte(Making& m)
{
    return static_cast<std::uint8_t>(1 + m.random() % 255);
}

void put(Making& m, std::uint8_t byte, bool mark = false)
{
    m.low.push_back(byte);
    m.marked.push_back(mark);
}

// An address inside the program, low byte first, its high byte marked.
void put_address(Making& m)
{
    const std::size_t target = m.random() % m.shape.code_bytes;
    put(m, static_cast<std::uint8_t>(target & 0xFF));
    put(m, static_cast<std::uint8_t>(target >> 8), true);
}

// Instructions up to `end`, with as many marks per byte of code as
// `density`: a marked item (an instruction with an address, an address
// table entry, a table of high bytes) whenever the marks fall behind.
void code_stretch(Making& m, std::size_t end, double density)
{
    while (m.low.size() < end) {
        const double due = density * double(m.code_bytes + 1);
        if (double(m.marks) < due) {
            if (density < 1.0 / 3) {
                put(m, nonzero_byte(m));  // CALL, JP, LD HL,nn ...
                put_address(m);
            } else if (density < 0.5) {
                put_address(m);  // DW label
            } else {
                put(m, static_cast<std::uint8_t>((m.random() % m.shape.code_bytes) >> 8), true);
            }
            ++m.marks;
        } else if (uniform(m) < 0.4) {
            put(m, nonzero_byte(m));  // LD A,n; JR e; CP n ...
            put(m, m.random() % zero_immediate_in == 0 ? 0 : any_byte(m));
        } else {
            put(m, nonzero_byte(m));
        }
        m.code_bytes = m.low.size() - m.data_bytes;
    }
}

// Data up to `end` with a share m.data_zero of zeros: runs of zeros
// (buffers, padding) between runs of bytes (text, graphics, tables).
void data_stretch(Making& m, std::size_t end)
{
    std::geometric_distribution<int> run(1.0 / 24);
    while (m.low.size() < end) {
        const bool zeros = uniform(m) < m.data_zero;
        const std::size_t length = std::min<std::size_t>(end - m.low.size(), 1 + run(m.random));
        for (std::size_t j = 0; j < length; ++j) {
            ++m.data_bytes;
            put(m, zeros ? 0
                         : (uniform(m) < 0.5 ? static_cast<std::uint8_t>(0x20 + m.random() % 0x5B)
                                             : nonzero_byte(m)));
        }
    }
}

// The low and high images of the program `m` describes, stretches of code
// and of data alternating in the proportion of m.marked_share.
void make(Making& m, Bytes& low, Bytes& high)
{
    const double density =
        std::min(1.0, m.shape.marks_per_kib / 1024.0 / std::max(m.marked_share, 1e-6));
    // A marked stretch and a data stretch: 2 * mean_stretch bytes on the
    // average, in the proportion of the marked share.
    std::exponential_distribution<double> stretch(1.0 / (2 * mean_stretch));
    bool marked = uniform(m) < m.marked_share;
    while (m.low.size() < m.shape.code_bytes) {
        const double share = marked ? m.marked_share : 1 - m.marked_share;
        const double length = stretch(m.random) * share + 1;
        const std::size_t end =
            std::min(m.shape.code_bytes, m.low.size() + static_cast<std::size_t>(length));
        if (marked) {
            code_stretch(m, end, density);
        } else {
            data_stretch(m, end);
        }
        marked = !marked;
    }
    m.low.resize(m.shape.code_bytes);
    m.marked.resize(m.shape.code_bytes);
    low = m.low;
    high = m.low;
    for (std::size_t j = 0; j < low.size(); ++j) {
        if (m.marked[j]) {
            high[j] = static_cast<std::uint8_t>(high[j] + high_image_step);
        }
    }
}

Bytes module_of(const Bytes& low, const Bytes& high)
{
    Bytes module;
    if (!make_module_image(low, high, module)) {
        throw std::runtime_error("can't make a module image");
    }
    return module;
}

}  // namespace

void make_program_pair(const ProgramShape& shape, std::uint32_t seed, Bytes& low, Bytes& high)
{
    if (shape.code_bytes == 0) {
        throw std::runtime_error("a program shape without code");
    }
    // The share of marked stretches whose module comes nearest to the
    // shape's bmap zeros; the marks set the density within them.
    double best_error = 2;
    const double least = std::min(1.0, shape.marks_per_kib / 1024.0);
    for (int step = 0; step <= share_steps; ++step) {
        const double share = least + (1 - least) * step / share_steps;
        Bytes l;
        Bytes h;
        double data_zero = std::clamp(
            (shape.zero_share - share * code_zero_share) / std::max(1e-6, 1 - share), 0.0, 1.0);
        ModuleStatistics made;
        for (int round = 0; round < zero_rounds; ++round) {
            Making m{shape, std::mt19937(seed), share, data_zero, 0, 0, 0, {}, {}};
            make(m, l, h);
            made = module_statistics(module_of(l, h));
            data_zero = std::clamp(
                data_zero + (shape.zero_share - made.zero_share) / std::max(0.05, 1 - share), 0.0,
                1.0);
        }
        const double error = std::fabs(made.bmap_zero_share - shape.bmap_zero_share) +
                             std::fabs(made.zero_share - shape.zero_share) +
                             std::fabs(made.marks_per_kib - shape.marks_per_kib) / 1024.0 * 4;
        if (error < best_error) {
            best_error = error;
            low = l;
            high = h;
        }
    }
}

Bytes make_program_module(const ProgramShape& shape, std::uint32_t seed)
{
    Bytes low;
    Bytes high;
    make_program_pair(shape, seed, low, high);
    return module_of(low, high);
}

ModuleStatistics module_statistics(const Bytes& module)
{
    ModuleStatistics s;
    const ModuleHeader header = get_module_header(module.data());
    s.code_size = header.code_size;
    std::size_t zeros = 0;
    for (std::size_t j = 0; j < s.code_size; ++j) {
        zeros += module[j] == 0;
    }
    std::size_t bmap_zeros = 0;
    for (std::size_t j = 0; j < header.bmap_size; ++j) {
        const std::uint8_t bits = module[s.code_size + j];
        bmap_zeros += bits == 0;
        for (std::uint8_t b = bits; b != 0; b &= b - 1) {
            ++s.marks;
        }
    }
    if (s.code_size > 0) {
        s.marks_per_kib = double(s.marks) * 1024.0 / double(s.code_size);
        s.zero_share = double(zeros) / double(s.code_size);
        s.bmap_zero_share = double(bmap_zeros) / double(header.bmap_size);
    }
    return s;
}

}  // namespace vorska::testing
