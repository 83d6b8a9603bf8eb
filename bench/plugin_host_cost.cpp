// The cost of the plugin host of examples/plugin-host on the Z80, counted in
// T-states on the test machine: its size, one call of each of its services
// (through the table, as a plugin calls it), and a whole run that loads
// greet and primes from the machine's disk and calls them, split into the
// plugins' own T-states and the host's (loading included).  The machine's
// BDOS costs no T-states: what a real BDOS spends comes on top.  Prints a
// Markdown report.
//
//   vorska_plugin_host_cost HOST.COM
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "module/format.h"
#include "z80/file_layer_fixture.h"
#include "z80/loader_fixture.h"

namespace {

using vorska::testing::Bytes;
using vorska::testing::Machine;
using vorska::testing::Registers;

constexpr std::uint16_t host_origin = 0x0100;
// Base of the offsets in the service list: print_char at offset 7 is entered at 0x010A. The listed
// offsets lie 3 apart, the size of a Z80 JP.
constexpr std::uint16_t host_table = 0x0103;
constexpr std::uint16_t top = 0xE406;
// Stack for the single service calls. It grows down from the host's first byte, so pushes stay
// clear of the image.
constexpr std::uint16_t stack_top = 0x0100;
// Where a service's text goes, with DE pointing at it. It is copied in after the host, so an image
// of more than 0x2F00 bytes would be overwritten here.
constexpr std::uint16_t scratch = 0x3000;
constexpr std::uint64_t step_limit = 20'000'000;

std::unique_ptr<Machine> machine_with(const Bytes& host, const std::string& input)
{
    auto machine = std::make_unique<Machine>();
    // 0x76 is the Z80's HALT, so a stray jump into unused memory stops instead of running on. The
    // fill covers all of memory and has to come before the host is copied in.
    machine->memory.fill(0x76);
    std::copy(host.begin(), host.end(), machine->memory.begin() + host_origin);
    vorska::testing::install_bdos(*machine, top);
    machine->input = input;
    // One counter for each of the 65,536 addresses; main sums those of the host's image.
    machine->t_states_at.assign(0x10000, 0);
    machine->runs_at.assign(0x10000, 0);
    return machine;
}

// Does not return, so callers need no exit path of their own after it.
void fail(const char* what)
{
    std::fprintf(stderr, "vorska_plugin_host_cost: %s\n", what);
    std::exit(1);
}

struct Service {
    const char* name;
    unsigned offset;
    // Goes into the high byte of AF with the flags zero: 0x9F becomes 0x9F00.
    std::uint8_t a;
    std::uint16_t hl;
    std::string text;
    std::string input;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fail("usage: vorska_plugin_host_cost HOST.COM");
    }
    const Bytes host = vorska::testing::read_file(argv[1]);
    if (host.empty()) {
        fail("no host image");
    }
    std::printf("# The plugin host: size and T-states\n\n");
    std::printf(
        "host.com: **%zu bytes**, the file layer, the loader and the name parser included, and"
        " its stack, plugin table and tail buffer (pasmo's output).\n\n",
        host.size());

    std::printf(
        "One call of each service through the table, from its jump in the table to its RET,"
        " the BDOS's own time not counted: what a plugin pays beyond calling the BDOS"
        " itself.\n\n| service | what | T-states |\n|---|---|---:|\n");
    // print_number is measured with one digit and with five, 65535 being the largest value HL
    // holds. The explicit length 2 keeps the zero byte of read_line's text, which a plain C string
    // would drop.
    const Service services[] = {
        {"print_char", 7, 'x', 0, "", ""},
        {"print_text", 4, 0, 0, "x$", ""},
        {"print_hex", 16, 0x9F, 0, "", ""},
        {"print_number", 13, 0, 7, "", ""},
        {"print_number", 13, 0, 65535, "", ""},
        {"read_line", 10, 0, 0, std::string("\x05\x00", 2), "Ada\n"},
    };
    for (const Service& s : services) {
        // A new machine for each service, so that T-states and output start afresh and belong to
        // this call alone.
        auto machine = machine_with(host, s.input);
        std::copy(s.text.begin(), s.text.end(), machine->memory.begin() + scratch);
        Registers r;
        r.af = static_cast<std::uint16_t>(s.a << 8);
        r.de = scratch;
        r.hl = s.hl;
        const auto result = vorska::testing::call(
            *machine, static_cast<std::uint16_t>(host_table + s.offset), r, stack_top, step_limit);
        // A plain return to the caller is reported as warm_boot too.
        if (result.stop != vorska::testing::Stop::warm_boot) {
            fail("a service did not return");
        }
        // The label is the argument for print_number, a fixed text for read_line that must match
        // the input in the list, and otherwise what the service printed.
        std::string what = s.name == std::string("print_number") ? std::to_string(s.hl)
                           : s.name == std::string("read_line")  ? "\"Ada\""
                                                                 : machine->output;
        std::printf("| %s | %s | %llu |\n", s.name, what.c_str(),
                    static_cast<unsigned long long>(machine->t_states));
    }

    // The whole host: HOST GREET PRIMES, the files on drive A.
    const auto& greet = vorska::testing::example_module("greet");
    const auto& primes = vorska::testing::example_module("primes");
    auto machine = machine_with(host, "Ada\n");
    for (const auto& [name, file] :
         {std::pair{"GREET", &greet.packed}, {"PRIMES", &primes.unpacked}}) {
        vorska::testing::DiskFile disk;
        disk.name = vorska::testing::fcb_name(name, "DLL");
        // CP/M files consist of whole 128-byte records; the last one is padded with ^Z (0x1A).
        disk.records = vorska::testing::as_records(*file, 0x1A);
        machine->files.push_back(disk);
    }
    const std::string tail = " GREET PRIMES";
    // CP/M's command tail: the length at 0x80, here 13, then the characters from 0x81 to 0x8D.
    machine->memory[0x80] = static_cast<std::uint8_t>(tail.size());
    std::copy(tail.begin(), tail.end(), machine->memory.begin() + 0x81);
    // The stack starts at top here, since pushes from 0x0100 would grow down towards the tail.
    const auto run = vorska::testing::call(*machine, host_origin, Registers{}, top, step_limit);
    // Returning is not enough: the line about PRIMES, the second plugin named, shows that the run
    // got that far.
    if (run.stop != vorska::testing::Stop::warm_boot ||
        machine->output.find("PRIMES.DLL returned 25") == std::string::npos) {
        fail("the host's run went wrong");
    }
    // T-states are split by the address they were spent at; whatever falls outside the image is
    // reported as the plugins' share, which holds because the machine's BDOS costs none.
    std::uint64_t in_host = 0;
    for (std::size_t a = host_origin; a < host_origin + host.size(); ++a) {
        in_host += machine->t_states_at[a];
    }
    std::printf(
        "\nHOST GREET PRIMES (greet packed, primes unpacked, both from disk), the name \"Ada\""
        " typed: **%llu T-states** in all, %llu BDOS calls; %llu T in the host's image (the"
        " loading of both, the services, its own lines) and %llu in the plugins' pages.\n",
        static_cast<unsigned long long>(machine->t_states),
        static_cast<unsigned long long>(machine->bdos_calls),
        static_cast<unsigned long long>(in_host),
        static_cast<unsigned long long>(machine->t_states - in_host));
    return 0;
}
