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

class Maker {
public:
    Maker(const ProgramShape& shape, std::uint32_t seed, double marked_share, double data_zero)
        : shape_(shape), random_(seed), marked_share_(marked_share), data_zero_(data_zero)
    {
    }

    void make(Bytes& low, Bytes& high)
    {
        const double density =
            std::min(1.0, shape_.marks_per_kib / 1024.0 / std::max(marked_share_, 1e-6));
        low_.clear();
        marked_.clear();
        // A marked stretch and a data stretch: 2 * mean_stretch bytes on
        // the average, in the proportion of the marked share.
        std::exponential_distribution<double> stretch(1.0 / (2 * mean_stretch));
        bool marked = uniform() < marked_share_;
        while (low_.size() < shape_.code_bytes) {
            const double share = marked ? marked_share_ : 1 - marked_share_;
            const double length = stretch(random_) * share + 1;
            const std::size_t end =
                std::min(shape_.code_bytes, low_.size() + static_cast<std::size_t>(length));
            if (marked) {
                code_stretch(end, density);
            } else {
                data_stretch(end, data_zero_);
            }
            marked = !marked;
        }
        low_.resize(shape_.code_bytes);
        marked_.resize(shape_.code_bytes);
        low = low_;
        high = low_;
        for (std::size_t j = 0; j < low.size(); ++j) {
            if (marked_[j]) {
                high[j] = static_cast<std::uint8_t>(high[j] + high_image_step);
            }
        }
    }

private:
    double uniform() { return std::uniform_real_distribution<double>(0, 1)(random_); }
    std::uint8_t any_byte() { return static_cast<std::uint8_t>(random_() & 0xFF); }
    std::uint8_t nonzero_byte() { return static_cast<std::uint8_t>(1 + random_() % 255); }

    void put(std::uint8_t byte, bool mark = false)
    {
        low_.push_back(byte);
        marked_.push_back(mark);
    }

    // An address inside the program, low byte first, its high byte marked.
    void put_address()
    {
        const std::size_t target = random_() % shape_.code_bytes;
        put(static_cast<std::uint8_t>(target & 0xFF));
        put(static_cast<std::uint8_t>(target >> 8), true);
    }

    // Instructions up to `end`, with as many marks per byte as `density`:
    // a marked item (an instruction with an address, an address table
    // entry, a table of high bytes) whenever the marks fall behind.
    void code_stretch(std::size_t end, double density)
    {
        while (low_.size() < end) {
            const double due = density * double(code_bytes_ + 1);
            if (double(marks_) < due) {
                if (density < 1.0 / 3) {
                    put(nonzero_byte());  // CALL, JP, LD HL,nn ...
                    put_address();
                } else if (density < 0.5) {
                    put_address();  // DW label
                } else {
                    put(static_cast<std::uint8_t>((random_() % shape_.code_bytes) >> 8), true);
                }
                ++marks_;
            } else if (uniform() < 0.4) {
                put(nonzero_byte());  // LD A,n; JR e; CP n ...
                put(random_() % zero_immediate_in == 0 ? 0 : any_byte());
            } else {
                put(nonzero_byte());
            }
            code_bytes_ = low_.size() - data_bytes_;
        }
        low_.resize(std::max(end, low_.size()));
        marked_.resize(low_.size());
    }

    // Data up to `end` with a share `zero` of zeros: runs of zeros
    // (buffers, padding) between runs of bytes (text, graphics, tables).
    void data_stretch(std::size_t end, double zero)
    {
        std::geometric_distribution<int> run(1.0 / 24);
        while (low_.size() < end) {
            const bool zeros = uniform() < zero;
            const std::size_t length = std::min<std::size_t>(end - low_.size(), 1 + run(random_));
            for (std::size_t j = 0; j < length; ++j) {
                ++data_bytes_;
                put(zeros ? 0 : (uniform() < 0.5 ? static_cast<std::uint8_t>(0x20 + random_() % 0x5B)
                                                : nonzero_byte()));
            }
        }
    }

    const ProgramShape& shape_;
    std::mt19937 random_;
    double marked_share_;
    double data_zero_;
    std::size_t marks_ = 0;
    std::size_t code_bytes_ = 0;  // made in code stretches so far
    std::size_t data_bytes_ = 0;
    Bytes low_;
    std::vector<bool> marked_;
};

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
            Maker(shape, seed, share, data_zero).make(l, h);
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
