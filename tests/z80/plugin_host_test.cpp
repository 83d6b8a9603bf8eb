// The plugin host of examples/plugin-host on the test machine: its services
// called as a plugin calls them, against the strict BDOS; its plugins
// loaded by vorska_load at pages far apart and called with the host's
// table, as the host calls them; and the whole host, its plugins read from
// the machine's disk, with each way a plugin can fail to load.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "module/format.h"
#include "z80/file_layer_fixture.h"
#include "z80/loader_fixture.h"

namespace vorska {
namespace {

using testing::Bytes;
using testing::DiskFile;
using testing::drive_a;
using testing::drive_b;
using testing::Machine;
using testing::Registers;

// The host's table of services: right after its first jump.
constexpr std::uint16_t host_table = 0x0103;
constexpr std::uint16_t print_text_at = host_table + 4;
constexpr std::uint16_t print_char_at = host_table + 7;
constexpr std::uint16_t read_line_at = host_table + 10;
constexpr std::uint16_t print_number_at = host_table + 13;
constexpr std::uint16_t print_hex_at = host_table + 16;
constexpr std::uint16_t host_bdos_base = 0xE406;
constexpr std::uint16_t stack_top = 0x0100;  // below the host, as CP/M's own
constexpr std::uint16_t scratch = 0x3000;    // texts and buffers of a case
constexpr std::uint64_t step_limit = 1'000'000;
constexpr std::uint8_t carry_flag = 0x01;

const Bytes& host()
{
    static const Bytes bytes = testing::read_file(VORSKA_PLUGIN_HOST);
    return bytes;
}

// The host at 0x0100 in `machine`, the BDOS at host_bdos_base, `input` to read.
void install_host(Machine& machine, const std::string& input)
{
    ASSERT_FALSE(host().empty());
    std::copy(host().begin(), host().end(), machine.memory.begin() + testing::cpm_program_origin);
    testing::install_bdos(machine, host_bdos_base);
    machine.input = input;
}

struct ServiceCase {
    const char* name;
    std::uint16_t address;
    std::uint8_t a;
    std::uint16_t hl;
    std::string text;  // at DE, when not empty
    std::string input;
    std::string output;
    int a_out;  // A on return, when not negative
};

// Every service keeps every register but AF, though the BDOS under it
// changes them all.
TEST(PluginHostServices, DoTheirWorkAndKeepEveryRegisterButAf)
{
    const ServiceCase cases[] = {
        {"print_text", print_text_at, 0, 0, "plug$in", "", "plug", -1},
        {"print_char", print_char_at, 'x', 0, "", "", "x", -1},
        {"read_line", read_line_at, 0, 0, std::string("\x05\x00", 2), "Ada\n", "Ada\r\n", 3},
        {"read_line cut to its maximum", read_line_at, 0, 0, std::string("\x02\x00", 2), "abcd\n",
         "ab\r\n", 2},
        {"read_line empty", read_line_at, 0, 0, std::string("\x05\x00", 2), "\n", "\r\n", 0},
        {"print_number 0", print_number_at, 0, 0, "", "", "0", -1},
        {"print_number 7", print_number_at, 0, 7, "", "", "7", -1},
        {"print_number 10", print_number_at, 0, 10, "", "", "10", -1},
        {"print_number 100", print_number_at, 0, 100, "", "", "100", -1},
        {"print_number 9999", print_number_at, 0, 9999, "", "", "9999", -1},
        {"print_number 10000", print_number_at, 0, 10000, "", "", "10000", -1},
        {"print_number 40960", print_number_at, 0, 40960, "", "", "40960", -1},
        {"print_number 65535", print_number_at, 0, 65535, "", "", "65535", -1},
        {"print_hex 00", print_hex_at, 0x00, 0, "", "", "00", -1},
        {"print_hex 9F", print_hex_at, 0x9F, 0, "", "", "9F", -1},
        {"print_hex A5", print_hex_at, 0xA5, 0, "", "", "A5", -1},
    };
    for (const ServiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        install_host(machine, c.input);
        std::copy(c.text.begin(), c.text.end(), machine.memory.begin() + scratch);
        Registers r = testing::kept_registers();
        r.af = static_cast<std::uint16_t>(c.a << 8);
        r.bc = 0x1B2C;
        r.de = c.text.empty() ? 0x4D5E : scratch;
        r.hl = c.hl == 0 && c.address != print_number_at ? 0x6F71 : c.hl;
        r.ix = 0x8A9B;
        const Registers before = r;
        const testing::RunResult result =
            testing::call(machine, c.address, r, stack_top, step_limit);
        ASSERT_EQ(result.stop, testing::Stop::warm_boot) << testing::stop_name(result.stop);
        EXPECT_EQ(machine.output, c.output);
        EXPECT_GT(machine.bdos_calls, 0U);
        const Registers& after = result.registers;
        for (const auto reg :
             {&Registers::bc, &Registers::de, &Registers::hl, &Registers::ix, &Registers::iy,
              &Registers::af2, &Registers::bc2, &Registers::de2, &Registers::hl2}) {
            EXPECT_EQ(after.*reg, before.*reg);
        }
        EXPECT_EQ(after.sp, stack_top);
        if (c.a_out >= 0) {
            EXPECT_EQ(after.af >> 8, c.a_out);
            EXPECT_EQ(machine.memory[scratch + 1], c.a_out) << "the count in the buffer";
        }
    }
}

// The host's first page free for plugins: the one after its own end.
unsigned host_end_page()
{
    return static_cast<unsigned>((testing::cpm_program_origin + host().size() + page_size - 1) /
                                 page_size);
}

std::string page_line(const char* plugin, unsigned page)
{
    char line[64];
    std::snprintf(line, sizeof line, "%s: running at page %02X\r\n", plugin, page);
    return line;
}

struct PluginCase {
    const char* name;
    std::string input;
    std::string output_after_page;
    bool has_result;
    std::uint16_t result;
};

// Each plugin, loaded by vorska_load at pages far apart, tells the page it
// runs at, does its work through the host's services and returns what the
// host prints.
TEST(PluginHostPlugins, RunAtTheirPageThroughTheHostsServices)
{
    const PluginCase cases[] = {
        {"greet", "Ada\n", "Your name? Ada\r\nHello, Ada!\r\n", false, 0},
        {"greet", "\n", "Your name? \r\nHello, nobody!\r\n", false, 0},
        {"primes", "", "2 3 5 7 11 13 17 19 23 29 31 37 41 43 47 53 59 61 67 71 73 79 83 89 97\r\n",
         true, 25},
    };
    for (const PluginCase& c : cases) {
        const testing::ExampleModule& plugin = testing::example_module(c.name);
        for (const unsigned page : {host_end_page(), 0x7FU, 0xE1U}) {
            SCOPED_TRACE(std::string(c.name) + " at page " + std::to_string(page));
            testing::Load load = testing::load_module(plugin.packed, page, plugin.unpacked.size());
            ASSERT_FALSE(testing::carry_of(load));
            Machine& machine = *load.machine;
            install_host(machine, c.input);
            Registers r;
            r.hl = host_table;
            const testing::RunResult result =
                testing::call(machine, static_cast<std::uint16_t>(page * page_size + 16), r,
                              stack_top, step_limit);
            ASSERT_EQ(result.stop, testing::Stop::warm_boot) << testing::stop_name(result.stop);
            EXPECT_EQ(machine.output, page_line(c.name, page) + c.output_after_page);
            EXPECT_EQ((result.registers.af & carry_flag) != 0, c.has_result);
            if (c.has_result) {
                EXPECT_EQ(result.registers.hl, c.result);
            }
        }
    }
}

// Run without the host, as a program or with anything else in HL, a plugin
// says what it is and returns with no result.
TEST(PluginHostPlugins, WithoutTheHostSayWhatTheyAre)
{
    for (const char* name : {"greet", "primes"}) {
        SCOPED_TRACE(name);
        const testing::ExampleModule& plugin = testing::example_module(name);
        const unsigned page = 0x90;
        testing::Load load = testing::load_module(plugin.packed, page, plugin.unpacked.size());
        Machine& machine = *load.machine;
        testing::install_bdos(machine, host_bdos_base);
        Registers r;
        r.hl = static_cast<std::uint16_t>(page * page_size + 16);  // as the COM start gives it
        const testing::RunResult result = testing::call(
            machine, static_cast<std::uint16_t>(page * page_size + 16), r, stack_top, step_limit);
        ASSERT_EQ(result.stop, testing::Stop::warm_boot) << testing::stop_name(result.stop);
        EXPECT_EQ(machine.output, std::string(name) + ": a plugin, for the plugin host\r\n");
        EXPECT_EQ(result.registers.af & carry_flag, 0);
    }
}

// ---- The whole host, its plugins read from disk ----------------------------

constexpr std::uint16_t command_tail = 0x0080;
constexpr std::uint8_t record_padding = 0x1A;  // CP/M's ^Z
constexpr std::uint64_t host_step_limit = 20'000'000;

DiskFile disk_file(std::uint8_t drive, const std::string& name, const Bytes& bytes)
{
    DiskFile file;
    file.drive = drive;
    file.name = testing::fcb_name(name, "DLL");
    file.records = testing::as_records(bytes, record_padding);
    return file;
}

struct HostRun {
    testing::Stop stop = testing::Stop::step_limit;
    std::string output;
};

// The host run as the command interpreter starts it: `tail` at 0x0080 (as
// typed after the command's name, in capitals), `files` on the disk.
HostRun run_host(const std::string& tail, const std::vector<DiskFile>& files,
                 const std::string& input = "")
{
    Machine machine;
    machine.memory.fill(0x76);
    install_host(machine, input);
    machine.files = files;
    machine.memory[command_tail] = static_cast<std::uint8_t>(tail.size());
    std::copy(tail.begin(), tail.end(), machine.memory.begin() + command_tail + 1);
    const testing::RunResult result = testing::call(machine, testing::cpm_program_origin,
                                                    Registers{}, host_bdos_base, host_step_limit);
    return HostRun{result.stop, machine.output};
}

std::string hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

std::string hex2(unsigned value)
{
    return hex4(value).substr(2);
}

// The pages vorska_file needs for the module file `file`.
unsigned pages_needed(const Bytes& file)
{
    return static_cast<unsigned>(testing::file_needs(file).pages);
}

const std::string bdos_line = "host: BDOS at " + hex4(host_bdos_base) + "\r\n";

// greet from drive A (packed), primes from drive B (unpacked) and greet
// again: three plugins one below the other, each at the highest page that
// vorska_file finds below the one before, each running at its page and
// calling the host's services; greet's second run at another page.
TEST(PluginHostFromDisk, LoadsPluginsOneBelowTheOtherAndCallsEach)
{
    const testing::ExampleModule& greet = testing::example_module("greet");
    const testing::ExampleModule& primes = testing::example_module("primes");
    const std::vector<DiskFile> files = {disk_file(drive_a, "GREET", greet.packed),
                                         disk_file(drive_b, "PRIMES", primes.unpacked)};
    const HostRun run = run_host(" GREET B:PRIMES GREET", files, "Ada\nBo\n");
    ASSERT_EQ(run.stop, testing::Stop::warm_boot) << testing::stop_name(run.stop);
    const unsigned greet_page = host_bdos_base / page_size - pages_needed(greet.packed);
    const unsigned primes_page = greet_page - pages_needed(primes.unpacked);
    const unsigned greet_again = primes_page - pages_needed(greet.packed);
    EXPECT_EQ(run.output,
              bdos_line + "host: GREET.DLL at page " + hex2(greet_page) + "\r\n" +
                  "host: B:PRIMES.DLL at page " + hex2(primes_page) + "\r\n" +
                  "host: GREET.DLL at page " + hex2(greet_again) + "\r\n" +
                  page_line("greet", greet_page) + "Your name? Ada\r\nHello, Ada!\r\n" +
                  "host: GREET.DLL returned after 9 service calls\r\n" +
                  page_line("primes", primes_page) +
                  "2 3 5 7 11 13 17 19 23 29 31 37 41 43 47 53 59 61 67 71 73 79 83 89 97\r\n" +
                  "host: B:PRIMES.DLL returned 25 after 53 service calls\r\n" +
                  page_line("greet", greet_again) + "Your name? Bo\r\nHello, Bo!\r\n" +
                  "host: GREET.DLL returned after 8 service calls\r\n");
}

// A module too large for all memory below the BDOS: its header alone, the
// unpacked form of 252 pages.
Bytes too_large_module()
{
    constexpr std::uint16_t code = 0xE000;
    constexpr std::uint16_t bmap = code / 8;
    constexpr std::uint16_t size = code + bmap;
    Bytes header = {0x4C,      0x30,        size & 0xFF, size >> 8, code & 0xFF,
                    code >> 8, bmap & 0xFF, bmap >> 8,   0,         0};
    return header;
}

struct RefusalCase {
    const char* name;
    std::string tail;
    std::vector<DiskFile> files;
    std::string output;
};

// Every way the host can be refused prints one line, the name and why,
// and ends with a warm boot before any plugin runs.
TEST(PluginHostFromDisk, EachRefusalPrintsItsLineAndRunsNoPlugin)
{
    const testing::ExampleModule& greet = testing::example_module("greet");
    const DiskFile good = disk_file(drive_a, "GREET", greet.packed);
    const std::string greet_loaded = "host: GREET.DLL at page " +
                                     hex2(host_bdos_base / page_size - pages_needed(greet.packed)) +
                                     "\r\n";
    Bytes damaged = greet.packed;
    damaged[damaged.size() / 2] ^= 0x01;
    DiskFile unreadable = good;
    unreadable.read_error_record = 1;
    const std::string free_pages = std::to_string(host_bdos_base / page_size - host_end_page());
    const RefusalCase cases[] = {
        {"no name", "", {good}, "host: name the plugins: HOST NAME [NAME...]\r\n"},
        {"blanks only", "   ", {good}, "host: name the plugins: HOST NAME [NAME...]\r\n"},
        {"more than four", " GREET GREET GREET GREET GREET", {good}, "host: at most 4 plugins\r\n"},
        {"a name too long", " GREET TOOLONGNAME", {good}, "host: TOOLONGNAME: not a file name\r\n"},
        {"a wildcard", " GR*", {good}, "host: GR*: not a file name\r\n"},
        {"not found",
         " GREET NOSUCH",
         {good},
         bdos_line + greet_loaded + "host: NOSUCH.DLL: file not found\r\n"},
        {"on another drive",
         " B:GREET",
         {good},
         bdos_line + "host: B:GREET.DLL: file not found\r\n"},
        {"damaged",
         " BAD",
         {disk_file(drive_a, "BAD", damaged)},
         bdos_line + "host: BAD.DLL: damaged: the checksum does not hold\r\n"},
        {"cut off",
         " CUT",
         {disk_file(drive_a, "CUT", Bytes(greet.packed.begin(), greet.packed.begin() + 140))},
         bdos_line + "host: CUT.DLL: damaged: cut off or wrong length\r\n"},
        {"impossible sizes",
         " ODD",
         {disk_file(drive_a, "ODD", Bytes{0x4C, 0x30, 0x20, 0x01, 0x80, 0x00, 0x10, 0x00, 0, 0})},
         bdos_line + "host: ODD.DLL: damaged: impossible sizes\r\n"},
        {"not a module",
         " TEXT",
         {disk_file(drive_a, "TEXT", Bytes(300, 'x'))},
         bdos_line + "host: TEXT.DLL: not a module\r\n"},
        {"a read error", " GREET", {unreadable}, bdos_line + "host: GREET.DLL: read error\r\n"},
        {"too large",
         " BIG",
         {disk_file(drive_a, "BIG", too_large_module())},
         bdos_line + "host: BIG.DLL: too large for the memory given: 252 pages needed, " +
             free_pages + " free\r\n"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun run = run_host(c.tail, c.files);
        EXPECT_EQ(run.stop, testing::Stop::warm_boot) << testing::stop_name(run.stop);
        EXPECT_EQ(run.output, c.output);
    }
}

}  // namespace
}  // namespace vorska
