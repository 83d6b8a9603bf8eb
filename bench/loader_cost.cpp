// The cost of vorska_load on the Z80, counted in T-states on the test
// machine: its size, the T-states per unpacked byte of every example module
// packed and unpacked and of two 56-page extremes, and the measured cost of
// each path of its loops.  Prints a Markdown report on standard output.
//
//   vorska_loader_cost SYMBOLS
//
// SYMBOLS is pasmo's symbol table of the loader assembled at 0x4000.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "module/format.h"
#include "module/relocation_image.h"
#include "module/zero_run_packer.h"
#include "z80/loader_fixture.h"

namespace {

using vorska::testing::Bytes;
using vorska::testing::Load;

constexpr unsigned bench_page = 0x80;  // any page serves: the cost does not depend on it
constexpr std::size_t largest_pages = 56;

// pasmo's symbol table: lines "NAME EQU 0ABCDH".
std::map<std::string, unsigned> read_symbols(const char* path)
{
    std::map<std::string, unsigned> symbols;
    std::ifstream in(path);
    std::string name;
    std::string equ;
    std::string value;
    while (in >> name >> equ >> value) {
        if (!value.empty() && (value.back() == 'H' || value.back() == 'h')) {
            value.pop_back();
        }
        symbols[name] = static_cast<unsigned>(std::stoul(value, nullptr, 16));
    }
    return symbols;
}

struct Module {
    std::string name;
    Bytes unpacked;
    Bytes packed;
};

Module synthetic(const std::string& name, bool literal)
{
    Bytes low(largest_pages * vorska::page_size, 0);
    Bytes high;
    if (literal) {
        for (std::size_t j = 0; j < low.size(); ++j) {
            low[j] = static_cast<std::uint8_t>(1 + j % 251);
        }
        high = low;
        for (std::size_t j = 0; j < low.size(); j += vorska::bits_per_bmap_byte) {
            ++high[j];  // one mark in every bmap byte: no zero anywhere
        }
    } else {
        high = low;
    }
    Module module{name, {}, {}};
    if (!vorska::make_module_image(low, high, module.unpacked) ||
        !vorska::pack_module_bytes(module.unpacked.data(), module.unpacked.size(), module.packed)) {
        std::fprintf(stderr, "can't build %s\n", name.c_str());
        std::exit(1);
    }
    return module;
}

// What a load did, by path: counted from the profile at the paths' labels.
struct Paths {
    std::uint64_t t_states = 0;
    unsigned stack = 0;             // bytes of stack below the return address
    std::uint64_t literals = 0;     // bytes through the literal loop (all of them when unpacked)
    std::uint64_t pairs = 0;        // run pairs
    std::uint64_t run_zeros = 0;    // zero bytes the pairs stand for
    std::uint64_t bmap_zero = 0;    // bmap bytes that are zero
    std::uint64_t bmap_marked = 0;  // bmap bytes with a mark
    std::uint64_t marks = 0;        // bytes relocated
    std::map<std::string, std::uint64_t> t_in;  // T-states spent in each labelled stretch
};

using Symbols = std::map<std::string, unsigned>;

std::uint64_t t_between(const Load& load, unsigned from, unsigned to)
{
    std::uint64_t sum = 0;
    for (unsigned a = from; a < to; ++a) {
        sum += load.machine->t_states_at[a];
    }
    return sum;
}

Paths measure(const Bytes& file, const Bytes& unpacked, const Symbols& s)
{
    const std::size_t unpacked_size = unpacked.size();
    const Load load = vorska::testing::load_module(file, bench_page, unpacked_size, -1, 0x76, true);
    if (load.result.stop != vorska::testing::Stop::warm_boot || vorska::testing::carry_of(load)) {
        std::fprintf(stderr, "a load failed\n");
        std::exit(1);
    }
    const auto& runs = load.machine->runs_at;
    Paths p;
    p.t_states = load.machine->t_states;
    p.stack = static_cast<unsigned>(load.entry_sp - load.machine->lowest_sp);
    p.literals = runs[s.at("vl_dcopy")];
    p.pairs = runs[s.at("vl_run")];
    p.run_zeros = runs[s.at("vl_fill")];
    // The bmap bytes the loop visits: all but the first, the second without
    // its bits for bytes 8 and 9.
    const std::size_t code_size = vorska::get_module_header(unpacked.data()).code_size;
    for (std::size_t j = 1; j < code_size / vorska::bits_per_bmap_byte; ++j) {
        const std::uint8_t bits = j == 1 ? unpacked[code_size + j] & 0x3F : unpacked[code_size + j];
        ++(bits == 0 ? p.bmap_zero : p.bmap_marked);
    }
    p.marks = runs[s.at("vl_rmark")];
    // The stretches of the routine, in the order of the source.
    const char* stretches[][3] = {
        {"1 checks and set-up", "vorska_load", "vl_dloop"},
        {"2 literal loop", "vl_dloop", "vl_dzero"},
        {"3 zero: to its handler", "vl_dzero", "vl_e_run"},
        {"4 run pair", "vl_run", "vl_fill"},
        {"5 zero fill", "vl_fill", "vl_full"},
        {"6 end checks", "vl_full", "vl_rgroup"},
        {"7 bmap byte", "vl_rgroup", "vl_rmarks"},
        {"8 marked bmap byte", "vl_rmarks", "vl_rnext"},
        {"9 next bmap byte", "vl_rnext", "vorska_load_end"},
    };
    for (const auto& stretch : stretches) {
        p.t_in[stretch[0]] = t_between(load, s.at(stretch[1]), s.at(stretch[2]));
    }
    return p;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: vorska_loader_cost SYMBOLS\n");
        return 2;
    }
    const Symbols symbols = read_symbols(argv[1]);
    const std::size_t size =
        vorska::testing::loader_image(vorska::testing::loader_origins[0]).size();

    std::vector<Module> modules;
    for (const auto& example : vorska::testing::example_modules()) {
        modules.push_back(Module{example.name, example.unpacked, example.packed});
    }
    const std::size_t examples = modules.size();
    modules.push_back(synthetic("56 pages, all zero", false));
    modules.push_back(synthetic("56 pages, all literal", true));

    std::printf("# vorska_load: size and T-states\n\n");
    std::printf("Routine: **%zu bytes** (pasmo's output for loader/vorska_load.a alone).\n\n",
                size);
    std::printf("Each load at page 0x%02X, from the call's first instruction to its RET.\n\n",
                bench_page);
    std::printf(
        "| module | form | file bytes | unpacked bytes | T-states | T per unpacked byte |"
        " literals | pairs | zeros in runs | bmap bytes zero | marked | marks |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    double packed_sum = 0;
    std::vector<std::pair<std::string, Paths>> all;
    for (std::size_t m = 0; m < modules.size(); ++m) {
        const Module& module = modules[m];
        for (const bool packed : {true, false}) {
            const Bytes& file = packed ? module.packed : module.unpacked;
            const Paths p = measure(file, module.unpacked, symbols);
            const double per_byte = double(p.t_states) / double(module.unpacked.size());
            const bool same = module.packed == module.unpacked;
            std::printf(
                "| %s | %s | %zu | %zu | %llu | %.1f | %llu | %llu | %llu | %llu | %llu | %llu |\n",
                module.name.c_str(),
                packed ? (same ? "packed (= unpacked)" : "packed") : "unpacked", file.size(),
                module.unpacked.size(), static_cast<unsigned long long>(p.t_states), per_byte,
                static_cast<unsigned long long>(p.literals),
                static_cast<unsigned long long>(p.pairs),
                static_cast<unsigned long long>(p.run_zeros),
                static_cast<unsigned long long>(p.bmap_zero),
                static_cast<unsigned long long>(p.bmap_marked),
                static_cast<unsigned long long>(p.marks));
            if (packed && m < examples) {
                packed_sum += per_byte;
            }
            all.emplace_back(module.name + (packed ? " packed" : " unpacked"), p);
        }
    }
    std::printf("\nAverage over the %zu packed examples: **%.1f T per unpacked byte**.\n\n",
                examples, packed_sum / double(examples));
    unsigned stack = 0;
    for (const auto& [name, p] : all) {
        stack = std::max(stack, p.stack);
    }
    std::printf("Stack: at most %u bytes below the return address in these loads.\n\n", stack);

    std::printf("## Where the T-states go\n\n");
    std::printf(
        "T-states spent in each stretch of the routine (from the emulator's count by"
        " address):\n\n| load |");
    for (const auto& [stretch, t] : all.front().second.t_in) {
        std::printf(" %s |", stretch.c_str());
    }
    std::printf("\n|---|");
    for (std::size_t j = 0; j < all.front().second.t_in.size(); ++j) {
        std::printf("---:|");
    }
    std::printf("\n");
    for (const auto& [name, p] : all) {
        std::printf("| %s |", name.c_str());
        for (const auto& [stretch, t] : p.t_in) {
            std::printf(" %llu |", static_cast<unsigned long long>(t));
        }
        std::printf("\n");
    }

    // Each path of the loops, counted from the instruction timings of the
    // source and measured: the T-states of its stretch divided by the times
    // it ran, less what other paths spend in the same stretch (counted).
    const auto find = [&](const std::string& name) -> const Paths& {
        for (const auto& [load, p] : all) {
            if (load == name) {
                return p;
            }
        }
        std::fprintf(stderr, "no load %s\n", name.c_str());
        std::exit(1);
    };
    const Paths& monitor = find("monitor packed");
    const Paths& zeros = find("56 pages, all zero packed");
    const Paths& literal = find("56 pages, all literal packed");
    constexpr double zero_head = 23;      // LD A,(HL); OR A; JR Z taken
    constexpr double fill_exit = 24 - 5;  // INC HL twice, JR; the last zero's JR NZ falls through
    const double per_literal =
        (double(monitor.t_in.at("2 literal loop")) - zero_head * double(monitor.pairs)) /
        double(monitor.literals);
    const double per_run_zero =
        (double(zeros.t_in.at("5 zero fill")) - fill_exit * double(zeros.pairs)) /
        double(zeros.run_zeros);
    const double per_pair =
        zero_head +
        double(monitor.t_in.at("3 zero: to its handler") + monitor.t_in.at("4 run pair")) /
            double(monitor.pairs) +
        fill_exit;
    const auto bmap_cost = [](const Paths& p) {
        return double(p.t_in.at("7 bmap byte") + p.t_in.at("8 marked bmap byte") +
                      p.t_in.at("9 next bmap byte")) /
               double(p.bmap_zero + p.bmap_marked);
    };
    const double per_zero_bmap = bmap_cost(zeros);
    const double per_marked_bmap = bmap_cost(literal);
    std::printf("\n## The paths of the loops\n\n");
    std::printf("| path | counted | measured | measured on |\n|---|---:|---:|---|\n");
    std::printf(
        "| literal byte, no carry into the sum's high byte / with one | 72 / 75 | %.1f |"
        " monitor packed (average) |\n",
        per_literal);
    std::printf("| zero byte of a run, each but the last | 48 | %.1f | 56 pages, all zero |\n",
                per_run_zero);
    std::printf(
        "| run pair, beside its zeros (a single zero costs 69 + 48) | 69 | %.1f |"
        " monitor packed |\n",
        per_pair);
    std::printf("| bmap byte zero (at a page's end: 98) | 79 | %.1f | 56 pages, all zero |\n",
                per_zero_bmap);
    std::printf(
        "| bmap byte with its first bit marked, no other (at a page's end: 132) | 113 | %.1f | 56 "
        "pages,"
        " all literal |\n",
        per_marked_bmap);
    return 0;
}
