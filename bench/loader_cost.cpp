// The cost of vorska_load on the Z80, counted in T-states on the test
// machine: its size, and the T-states per unpacked byte of each module of
// the benchmark set, packed and unpacked, with the mean and the worst.
// The set is the example modules and program-like modules made from one
// seed, whose statistics span those of real programs: 5 to 190 marks per
// KiB, 3 to 95 % zero bytes, 20 to 97 % zero bmap bytes, 256 bytes to the
// largest module.  Prints a Markdown report on standard output.
//
//   vorska_loader_cost SYMBOLS
//
// SYMBOLS is pasmo's symbol table of the loader assembled at 0x4000.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "driver/common/symbols.h"
#include "module/format.h"
#include "module_set.h"
#include "z80/loader_fixture.h"
#include "z80/program_like.h"

namespace {

using vorska::testing::Bytes;
using vorska::testing::Load;

constexpr unsigned bench_page = 0x80;  // any page serves: the cost does not depend on it
// The symbols of the symbol table the assembler left at `path`.
std::map<std::string, unsigned> read_symbols(const char* path)
{
    std::map<std::string, unsigned> symbols;
    for (const auto& [name, value] : vorska::parse_symbol_table(vorska::testing::read_text(path))) {
        symbols[name] = value;
    }
    return symbols;
}

// The stretches of the routine, each from its label to the next one's (in
// the order of the addresses) or to the routine's end.
struct Stretch {
    const char* name;
    const char* from;
};
const Stretch stretches[] = {
    {"checks", "vorska_load"},    {"errors, empty module", "vl_e_fit"},
    {"form, prefix", "vl_setup"}, {"packed literals", "vl_lit"},
    {"end, sum", "vl_end"},       {"relocation", "vl_mark"},
    {"unpacked bytes", "vl_raw"}, {"run pairs", "vl_pair"},
};

struct Measured {
    std::uint64_t t_states = 0;
    unsigned stack = 0;               // bytes below the return address
    std::vector<std::uint64_t> t_in;  // T-states in each stretch
};

Measured measure(const Bytes& file, std::size_t unpacked_size,
                 const std::map<std::string, unsigned>& s)
{
    const Load load = vorska::testing::load_module(file, bench_page, unpacked_size, -1, 0x76, true);
    if (load.result.stop != vorska::testing::Stop::warm_boot || vorska::testing::carry_of(load)) {
        std::fprintf(stderr, "a load failed\n");
        std::exit(1);
    }
    Measured m;
    m.t_states = load.machine->t_states;
    m.stack = static_cast<unsigned>(load.entry_sp - load.machine->lowest_sp);
    for (const Stretch& stretch : stretches) {
        const unsigned from = s.at(stretch.from);
        unsigned to = s.at("vorska_load_end");
        for (const Stretch& other : stretches) {
            const unsigned start = s.at(other.from);
            if (start > from && start < to) {
                to = start;
            }
        }
        std::uint64_t sum = 0;
        for (unsigned a = from; a < to; ++a) {
            sum += load.machine->t_states_at[a];
        }
        m.t_in.push_back(sum);
    }
    return m;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: vorska_loader_cost SYMBOLS\n");
        return 2;
    }
    const auto symbols = read_symbols(argv[1]);
    const std::size_t size =
        vorska::testing::loader_image(vorska::testing::loader_origins[0]).size();

    const std::vector<vorska::bench::SetModule> modules = vorska::bench::module_set();

    std::printf("# vorska_load: size and T-states\n\n");
    std::printf("Routine: **%zu bytes** (pasmo's output for loader/vorska_load.a alone).\n\n",
                size);
    std::printf(
        "Each load at page 0x%02X, from the call's first instruction to its RET; T-states per"
        " unpacked byte (code_size + bmap_size).  Made modules: seed 0x%X.\n\n",
        bench_page, vorska::bench::set_seed);
    std::printf(
        "| module | code bytes | marks per KiB | zero bytes %% | zero bmap bytes %% |"
        " packed bytes | T per byte, packed | T per byte, unpacked |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    double sum = 0;
    double packed_sum = 0;
    double unpacked_sum = 0;
    double worst = 0;
    std::string worst_load;
    unsigned stack = 0;
    std::vector<std::pair<std::string, Measured>> loads;
    for (const vorska::bench::SetModule& module : modules) {
        const auto stats = vorska::testing::module_statistics(module.unpacked);
        double per_byte[2] = {};
        for (const bool packed : {true, false}) {
            const Bytes& file = packed ? module.packed : module.unpacked;
            const Measured m = measure(file, module.unpacked.size(), symbols);
            const double t = double(m.t_states) / double(module.unpacked.size());
            per_byte[packed ? 0 : 1] = t;
            sum += t;
            (packed ? packed_sum : unpacked_sum) += t;
            if (t > worst) {
                worst = t;
                worst_load = module.name + (packed ? ", packed" : ", unpacked");
            }
            stack = std::max(stack, m.stack);
            loads.emplace_back(module.name + (packed ? ", packed" : ", unpacked"), m);
        }
        std::printf("| %s | %zu | %.0f | %.0f | %.0f | %zu%s | %.1f | %.1f |\n",
                    module.name.c_str(), stats.code_size, stats.marks_per_kib,
                    100 * stats.zero_share, 100 * stats.bmap_zero_share, module.packed.size(),
                    module.packed.size() == module.unpacked.size() ? " (= unpacked)" : "",
                    per_byte[0], per_byte[1]);
    }
    const double n = double(modules.size());
    std::printf(
        "\nMean over the %zu loads: **%.1f T per unpacked byte** (packed %.1f, unpacked %.1f);"
        " worst: **%.1f** (%s).\n\n",
        2 * modules.size(), sum / (2 * n), packed_sum / n, unpacked_sum / n, worst,
        worst_load.c_str());
    std::printf("Stack: at most %u bytes below the return address in these loads.\n\n", stack);

    std::printf("## Where the T-states go\n\n");
    std::printf("T-states per unpacked byte spent in each stretch of the routine:\n\n| load |");
    for (const Stretch& stretch : stretches) {
        std::printf(" %s |", stretch.name);
    }
    std::printf("\n|---|");
    for (std::size_t j = 0; j < std::size(stretches); ++j) {
        std::printf("---:|");
    }
    std::printf("\n");
    for (std::size_t j = 0; j < loads.size(); ++j) {
        const double bytes = double(modules[j / 2].unpacked.size());
        std::printf("| %s |", loads[j].first.c_str());
        for (const std::uint64_t t : loads[j].second.t_in) {
            std::printf(" %.1f |", double(t) / bytes);
        }
        std::printf("\n");
    }
    return 0;
}
