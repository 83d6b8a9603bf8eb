// The cost of vorska_file on the Z80, counted in T-states on the test
// machine: its size, and for each module of the benchmark set, packed and
// unpacked, the BDOS calls it makes, its own T-states (the records moved
// and counted, the scan of the stream) beside vorska_load's, and the pages
// it needs.  The machine's BDOS costs no T-states: what a real BDOS spends
// reading the records comes on top.  Prints a Markdown report.
//
//   vorska_file_cost
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "module/format.h"
#include "module_set.h"
#include "z80/file_layer_fixture.h"

namespace {

using vorska::testing::FileCall;

constexpr unsigned lowest_page = 0x10;
constexpr unsigned limit_page = 0xF6;

struct Measured {
    std::uint64_t total = 0;  // the call, from its first instruction to its RET
    std::uint64_t loader = 0;
    std::uint64_t scan = 0;
    std::uint64_t bdos_calls = 0;
    std::size_t pages = 0;
    std::size_t margin = 0;
};

std::uint64_t spent(const FileCall& call, std::uint16_t from, std::uint16_t to)
{
    std::uint64_t sum = 0;
    for (unsigned a = from; a < to; ++a) {
        sum += call.machine->t_states_at[a];
    }
    return sum;
}

Measured measure(const vorska::testing::Bytes& file)
{
    vorska::testing::DiskFile disk;
    disk.drive = 1;
    disk.name = vorska::testing::fcb_name("MODULE", "DLL");
    disk.records = vorska::testing::as_records(file, 0x1A);
    const FileCall call =
        vorska::testing::call_file_layer({disk}, 1, disk.name, vorska::testing::FileEntry::below,
                                         lowest_page, limit_page, 0x76, true);
    if (call.result.stop != vorska::testing::Stop::warm_boot ||
        (call.result.registers.af & 1) != 0) {
        std::fprintf(stderr, "a load failed\n");
        std::exit(1);
    }
    const auto& s = vorska::testing::file_layer(call.origin).symbols;
    Measured m;
    m.total = call.machine->t_states;
    m.loader = spent(call, s.at("vorska_load"), s.at("vorska_load_end"));
    m.scan = spent(call, s.at("vf_scan"), s.at("vf_scanned"));
    m.bdos_calls = call.machine->bdos_calls;
    const auto needs = vorska::testing::file_needs(file);
    m.pages = needs.pages;
    m.margin = needs.margin;
    return m;
}

}  // namespace

int main()
{
    const auto& layer = vorska::testing::file_layer(vorska::testing::file_layer_origins[0]);
    const auto& s = layer.symbols;
    // vorska_fcb.a comes last in the image, from its first entry on.
    const unsigned fcb_size = unsigned(vorska::testing::file_layer_origins[0] + layer.image.size() -
                                       std::min(s.at("vorska_fcb"), s.at("vorska_fcb_name")));
    std::printf("# vorska_file: size and T-states\n\n");
    std::printf(
        "Routines: vorska_file.a **%u bytes** (%u of them the message texts and their table),"
        " vorska_fcb.a **%u bytes**, beside vorska_load.a's %u (pasmo's output).\n\n",
        unsigned(s.at("vorska_file_end") - s.at("vorska_file_at")),
        unsigned(s.at("vorska_file_end") - s.at("vf_texts")), fcb_size,
        unsigned(s.at("vorska_load_end") - s.at("vorska_load")));
    std::printf(
        "Each module loaded with vorska_file_below from page 0x%02X to the limit 0x%02X, its"
        " file ^Z-padded to whole records; T-states from the call's first instruction to the"
        " loader's RET, the BDOS's own time not counted.  Layer: the T-states outside"
        " vorska_load (the FCB, the BDOS calls, record 0 moved, the scan); per unpacked byte"
        " (code_size + bmap_size).\n\n",
        lowest_page, limit_page);
    std::printf(
        "| module | form | file bytes | BDOS calls | layer T | of it the scan | vorska_load T |"
        " layer T per byte | all T per byte | pages needed | module pages |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    double layer_sum = 0;
    double worst = 0;
    unsigned loads = 0;
    for (const vorska::bench::SetModule& module : vorska::bench::module_set()) {
        for (const bool packed : {true, false}) {
            const auto& file = packed ? module.packed : module.unpacked;
            if (packed && module.packed.size() == module.unpacked.size()) {
                continue;  // read as unpacked
            }
            const Measured m = measure(file);
            const double bytes = double(module.unpacked.size());
            const double layer_t = double(m.total - m.loader) / bytes;
            layer_sum += layer_t;
            worst = std::max(worst, layer_t);
            ++loads;
            std::printf(
                "| %s | %s | %zu | %llu | %llu | %llu | %llu | %.1f | %.1f | %zu%s | %zu |\n",
                module.name.c_str(), packed ? "packed" : "unpacked", file.size(),
                static_cast<unsigned long long>(m.bdos_calls),
                static_cast<unsigned long long>(m.total - m.loader),
                static_cast<unsigned long long>(m.scan), static_cast<unsigned long long>(m.loader),
                layer_t, double(m.total) / bytes, m.pages,
                m.margin != 0 ? (" (M " + std::to_string(m.margin) + ")").c_str() : "",
                (module.unpacked.size() + vorska::page_size - 1) / vorska::page_size);
        }
    }
    std::printf(
        "\nThe layer over the %u loads: **%.1f T per unpacked byte** on average, %.1f at worst.\n",
        loads, layer_sum / loads, worst);
    return 0;
}
