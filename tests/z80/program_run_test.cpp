// Relocated code runs the same: each example program run as the assembler
// makes it at P * 256 and as vorska_load loads it at page P, with the
// console output of both compared; and cpm-run, the CP/M program that
// carries hello.dll and loads it below the BDOS.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/examine/cpm_forms.h"
#include "module/format.h"
#include "z80/loader_fixture.h"

namespace vorska {
namespace {

using testing::Bytes;
using testing::ExampleModule;
using testing::Machine;

constexpr std::uint16_t bdos_base = 0xF000;  // the top of memory for the examples
constexpr std::uint64_t program_step_limit = 20'000'000;
constexpr std::size_t entry_offset = reserved_prefix_size;
constexpr std::size_t life_generations = 6;
constexpr std::size_t monitor_user_area_size = 5376;  // the monitor's last block

const ExampleModule& example(const std::string& name)
{
    return testing::example_module(name);
}

// The console script of a program and how its key polls answer.
struct Console {
    std::string input;
    std::size_t polls_before_key = std::numeric_limits<std::size_t>::max();
};

struct ProgramRun {
    testing::Stop stop = testing::Stop::step_limit;
    std::string output;
};

void set_console(Machine& machine, const Console& console)
{
    testing::install_bdos(machine, bdos_base);
    machine.input = console.input;
    machine.polls_before_key = console.polls_before_key;
}

// The program as the assembler makes it at page * 256, called at its origin.
ProgramRun run_assembled(const ExampleModule& program, unsigned page, const Console& console)
{
    const Bytes image = testing::example_image_at(program, page);
    EXPECT_EQ(image.size(), program.image.size());
    auto machine = std::make_unique<Machine>();
    machine->memory.fill(0x76);
    std::copy(image.begin(), image.end(), machine->memory.begin() + page * page_size);
    set_console(*machine, console);
    const auto result = testing::call(*machine, static_cast<std::uint16_t>(page * page_size),
                                      testing::Registers{}, bdos_base, program_step_limit);
    return ProgramRun{result.stop, machine->output};
}

// The packed module loaded by vorska_load at `page`, called at its entry.
ProgramRun run_loaded(const ExampleModule& program, unsigned page, const Console& console)
{
    testing::Load load = testing::load_module(program.packed, page, program.unpacked.size());
    EXPECT_EQ(load.result.stop, testing::Stop::warm_boot);
    EXPECT_FALSE(testing::carry_of(load));
    Machine& machine = *load.machine;
    set_console(machine, console);
    const auto entry = static_cast<std::uint16_t>(load.result.registers.hl + entry_offset);
    const auto result =
        testing::call(machine, entry, testing::Registers{}, bdos_base, program_step_limit);
    return ProgramRun{result.stop, machine.output};
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Pages for a program of `unpacked_size` bytes below the BDOS and its
// stack: the second page, one low, the middle, one high, the highest.
std::vector<unsigned> run_pages(std::size_t unpacked_size)
{
    const unsigned highest = static_cast<unsigned>((bdos_base - 0x100 - unpacked_size) / page_size);
    return {1, 0x21, 0x80, highest - 3, highest};
}

// Runs `program` at each page both ways and compares the outputs line for
// line; gives the output of the last assembled run.
std::string expect_runs_the_same(const ExampleModule& program, const Console& console,
                                 testing::Stop expected_stop)
{
    std::string last;
    for (const unsigned page : run_pages(program.unpacked.size())) {
        SCOPED_TRACE(program.name + " at page " + std::to_string(page));
        const ProgramRun assembled = run_assembled(program, page, console);
        const ProgramRun loaded = run_loaded(program, page, console);
        EXPECT_EQ(assembled.stop, expected_stop) << testing::stop_name(assembled.stop);
        EXPECT_EQ(loaded.stop, expected_stop) << testing::stop_name(loaded.stop);
        EXPECT_EQ(lines_of(loaded.output), lines_of(assembled.output));
        last = assembled.output;
    }
    return last;
}

TEST(RelocatedProgramsRunTheSame, HelloPrintsItsGreeting)
{
    const std::string output =
        expect_runs_the_same(example("hello"), Console{}, testing::Stop::warm_boot);
    EXPECT_EQ(output, "Hello, world!\r\n");
}

TEST(RelocatedProgramsRunTheSame, WhereTellsItsOwnPage)
{
    const std::string output =
        expect_runs_the_same(example("where"), Console{}, testing::Stop::warm_boot);
    const std::vector<std::string> lines = lines_of(output);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].rfind("where: page ", 0), 0U);
    EXPECT_EQ(lines[2], "relocation holds\r");
}

TEST(RelocatedProgramsRunTheSame, LifeDrawsTheSameGenerations)
{
    Console console;
    console.input = "q";
    console.polls_before_key = life_generations - 1;
    const std::string output =
        expect_runs_the_same(example("life"), console, testing::Stop::warm_boot);
    const std::vector<std::string> lines = lines_of(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Life: any key stops\r");
    EXPECT_EQ(lines.back(), "Stopped.\r");
    // A screen is a line of the generation and 18 rows, drawn once more at the end.
    EXPECT_EQ(lines.size(), 1 + (life_generations + 1) * 19 + 1);
}

// The monitor's session: help, the user area, a dump of its own code, bytes
// entered, a fill, a copy, a CRC, a dump of what they made, a disassembly of
// its own code, big letters, bits, a product, the sine wave, and back.
std::string monitor_session(unsigned page, std::size_t image_size)
{
    const unsigned origin = page * page_size;
    const unsigned user_area = static_cast<unsigned>(origin + image_size - monitor_user_area_size);
    char text[512];
    std::snprintf(text, sizeof text,
                  "h\nu\nd %X 40\ne %X 11 22 33 44\nf %X fc 5a\nc %X %X 100\ns %X 200\n"
                  "d %X 20\nl %X 30\nt Vorska!\nb 1d\n* 7b 2c\nw\nx\n",
                  origin + 0x10, user_area, user_area + 4, user_area, user_area + 0x100, user_area,
                  user_area + 0xF8, origin + 0x10);
    return text;
}

TEST(RelocatedProgramsRunTheSame, MonitorSessionGivesTheSameLines)
{
    const ExampleModule& monitor = example("monitor");
    for (const unsigned page : run_pages(monitor.unpacked.size())) {
        SCOPED_TRACE("monitor at page " + std::to_string(page));
        Console console;
        console.input = monitor_session(page, monitor.image.size());
        const ProgramRun assembled = run_assembled(monitor, page, console);
        const ProgramRun loaded = run_loaded(monitor, page, console);
        EXPECT_EQ(assembled.stop, testing::Stop::warm_boot) << testing::stop_name(assembled.stop);
        EXPECT_EQ(loaded.stop, testing::Stop::warm_boot) << testing::stop_name(loaded.stop);
        const std::vector<std::string> lines = lines_of(assembled.output);
        EXPECT_EQ(lines_of(loaded.output), lines);
        EXPECT_EQ(lines.size(), lines_of(loaded.output).size());
        // Each command did its work rather than print "What?".
        EXPECT_EQ(assembled.output.find("What?"), std::string::npos);
        EXPECT_NE(assembled.output.find("CRC-16 "), std::string::npos);
        EXPECT_GT(lines.size(), 100U);
        if (std::getenv("VORSKA_SHOW_SESSION") != nullptr) {
            std::printf("---- page 0x%02X\n%s", page, loaded.output.c_str());
        }
    }
}

// ---- cpm-run ---------------------------------------------------------------

testing::CpmProgramRun run_cpm_run(std::uint16_t top_of_memory)
{
    const Bytes program = testing::read_file(VORSKA_CPM_RUN);
    EXPECT_FALSE(program.empty());
    return testing::run_cpm_program(program, top_of_memory, "",
                                    std::numeric_limits<std::size_t>::max(), 0);
}

TEST(CpmRun, LoadsHelloBelowTheBdosAndRunsIt)
{
    const ExampleModule& hello = example("hello");
    for (const std::uint16_t top : {std::uint16_t{0xE406}, std::uint16_t{0x3C06}}) {
        SCOPED_TRACE("BDOS at " + std::to_string(top));
        const testing::CpmProgramRun run = run_cpm_run(top);
        EXPECT_EQ(run.stop, testing::Stop::warm_boot) << testing::stop_name(run.stop);
        EXPECT_EQ(run.output, "Hello, world!\r\n");
        // The highest page where code and bmap end at or below the BDOS.
        const auto page = static_cast<unsigned>((top - hello.unpacked.size()) / page_size);
        const Bytes image = testing::example_image_at(hello, page);
        const auto loaded = run.machine->memory.begin() + page * page_size;
        EXPECT_TRUE(std::equal(image.begin() + header_size, image.end(), loaded + header_size));
        EXPECT_EQ(loaded[0], module_magic_0) << "not loaded at page " << page;
    }
}

TEST(CpmRun, SaysSoWhenTheModuleDoesNotFitAboveIt)
{
    const testing::CpmProgramRun run = run_cpm_run(0x0406);
    EXPECT_EQ(run.stop, testing::Stop::warm_boot);
    EXPECT_EQ(run.output, "No room for the module below the BDOS\r\n");
}

// ---- The CP/M program that vorska-examine --com writes ----------------------

// The COM of `example`, run at 0x0100 below a BDOS at `top` with `console`.
ProgramRun run_com(const ExampleModule& example, std::uint16_t top, const Console& console)
{
    Bytes com;
    std::string error;
    EXPECT_TRUE(write_cpm_form(CpmForm::com, example.unpacked, "", com, error)) << error;
    const testing::CpmProgramRun run =
        testing::run_cpm_program(com, top, console.input, console.polls_before_key);
    return ProgramRun{run.stop, run.output};
}

// The page the COM loads a module at below a BDOS at `top`.
unsigned com_page(const ExampleModule& example, std::uint16_t top)
{
    return static_cast<unsigned>((top - example.unpacked.size()) / page_size);
}

TEST(ComForm, RunsEachExampleAsTheLoaderDoesAtTheHighestPage)
{
    for (const ExampleModule& example : testing::example_modules()) {
        if (example.name == "where_rsx") {
            continue;  // a module for an RSX, not a program
        }
        for (const std::uint16_t top : {std::uint16_t{0xE406}, std::uint16_t{0xB006}}) {
            const unsigned page = com_page(example, top);
            SCOPED_TRACE(example.name + " below " + std::to_string(top) + ", at page " +
                         std::to_string(page));
            Console console;
            if (example.name == "life") {
                console.input = "q";
                console.polls_before_key = life_generations - 1;
            } else if (example.name == "monitor") {
                console.input = monitor_session(page, example.image.size());
            }
            const ProgramRun com = run_com(example, top, console);
            // The loader's run at that page, with the BDOS where the COM had it.
            testing::Load load =
                testing::load_module(example.packed, page, example.unpacked.size());
            set_console(*load.machine, console);
            testing::install_bdos(*load.machine, top);
            const auto result =
                testing::call(*load.machine, static_cast<std::uint16_t>(page * page_size + 16),
                              testing::Registers{}, static_cast<std::uint16_t>(page * page_size),
                              program_step_limit);
            EXPECT_EQ(com.stop, testing::Stop::warm_boot) << testing::stop_name(com.stop);
            EXPECT_EQ(result.stop, testing::Stop::warm_boot);
            EXPECT_EQ(lines_of(com.output), lines_of(load.machine->output));
            EXPECT_FALSE(com.output.empty());
        }
    }
}

TEST(ComForm, WhereTellsThePageItWasLoadedAt)
{
    const std::uint16_t top = 0xE406;
    const ProgramRun run = run_com(example("where"), top, Console{});
    const unsigned page = com_page(example("where"), top);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "where: page %02X, BDOS at E406\r\npointers %02X00 %02X10 %02XFF %02XA5\r\n"
                  "relocation holds\r\n",
                  page, page, page, page, page + 1);
    EXPECT_EQ(run.output, expected);
    EXPECT_EQ(page, 0xE2U);  // (0xE406 - 288) / 256
}

TEST(ComForm, SaysWhyWhenTheLoadFails)
{
    const ExampleModule& hello = example("hello");
    Bytes com;
    std::string error;
    ASSERT_TRUE(write_cpm_form(CpmForm::com, hello.unpacked, "", com, error)) << error;
    // Each case spoils one byte of the module's header.
    const std::size_t module_at = com.size() - hello.packed.size();
    struct Case {
        std::size_t offset;
        std::uint8_t value;
        const char* output;
    };
    const Case cases[] = {
        {module_at, 'X', "Load error 1: not a module\r\n"},
        {module_at + code_size_offset, 1, "Load error 2: impossible sizes\r\n"},
        // A packed length one short: the stream runs past it.
        {module_at + file_size_offset, static_cast<std::uint8_t>(hello.packed.size() - 1),
         "Load error 4: damaged packed data\r\n"},
        {module_at + checksum_offset, 0x55, "Load error 5: the checksum does not hold\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Bytes spoiled = com;
        spoiled[c.offset] = c.value;
        const testing::CpmProgramRun run = testing::run_cpm_program(spoiled, 0xE406);
        EXPECT_EQ(run.stop, testing::Stop::warm_boot);
        EXPECT_EQ(run.output, c.output);
    }
}

// A module that keeps what the COM hands its entry: HL at 0x0080, SP at
// 0x0082, and returns.
constexpr const char* entry_keeper_source =
    "\tORG\t#8000\nentry:\tjr\tstart\n\tds\t14\n"
    "start:\tld\t(#0080),hl\n\tld\t(#0082),sp\n\tret\n";

TEST(ComForm, CallsTheEntryAsItsContractSays)
{
    const Bytes module = testing::make_module(testing::assemble_at_page(entry_keeper_source, 0),
                                              testing::assemble_at_page(entry_keeper_source, 1));
    Bytes com;
    std::string error;
    ASSERT_TRUE(write_cpm_form(CpmForm::com, module, "", com, error)) << error;
    // The lowest page the COM may load at: 64 bytes of stack above its end.
    constexpr std::size_t stack_room = 64;
    const std::size_t end = testing::cpm_program_origin + com.size();
    const std::size_t lowest = (end + stack_room + page_size - 1) / page_size;
    // A BDOS just high enough for that page.
    const auto top = static_cast<std::uint16_t>(lowest * page_size + module.size());
    const testing::CpmProgramRun run = testing::run_cpm_program(com, top);
    EXPECT_EQ(run.stop, testing::Stop::warm_boot) << testing::stop_name(run.stop);
    EXPECT_EQ(run.output, "");
    const auto& memory = run.machine->memory;
    EXPECT_EQ(get_le16(&memory[0x80]), lowest * page_size + entry_offset);  // HL: the entry
    EXPECT_EQ(get_le16(&memory[0x82]), lowest * page_size - 2);  // SP: the return address on top
    // The program as it was; nothing written between its end and its stack.
    EXPECT_TRUE(std::equal(com.begin(), com.end(), memory.begin() + testing::cpm_program_origin));
    EXPECT_TRUE(std::all_of(memory.begin() + static_cast<long>(end),
                            memory.begin() + static_cast<long>(lowest * page_size - stack_room),
                            [](std::uint8_t b) { return b == 0x76; }));
    // One byte less below the BDOS and the page is too low.
    const testing::CpmProgramRun short_run =
        testing::run_cpm_program(com, static_cast<std::uint16_t>(top - 1));
    EXPECT_EQ(short_run.stop, testing::Stop::warm_boot);
    EXPECT_EQ(short_run.output, "No room for the module below the BDOS\r\n");
}

// ---- The RSX that vorska-examine --rsx writes -------------------------------

// The RSX of where_rsx as CP/M 3's loader puts it at `page`: its bitmap
// applied, next leading to the BDOS at 0x0005.
std::unique_ptr<Machine> machine_with_rsx(unsigned page)
{
    Bytes rsx;
    std::string error;
    EXPECT_TRUE(write_cpm_form(CpmForm::rsx, example("where_rsx").unpacked, "WHERE", rsx, error))
        << error;
    auto machine = std::make_unique<Machine>();
    machine->memory.fill(0x76);
    testing::install_bdos(*machine, bdos_base);
    const std::size_t length = get_le16(rsx.data() + prl_code_length_offset);
    const std::uint8_t* code = rsx.data() + prl_header_size;
    for (std::size_t j = 0; j < length; ++j) {
        const bool marked = is_marked(code + length, j);
        machine->memory[page * page_size + j] =
            static_cast<std::uint8_t>(code[j] + (marked ? page - 1 : 0));
    }
    put_le16(&machine->memory[page * page_size + 10], testing::bdos_call_address);  // JP next
    return machine;
}

TEST(RsxForm, ServesItsCallAndPassesOnTheRest)
{
    constexpr unsigned page = 0x90;
    constexpr std::uint16_t stack_top = 0xE000;
    constexpr std::uint16_t parameters = 0x0200;
    constexpr std::uint16_t buffer = 0x0300;
    auto machine = machine_with_rsx(page);
    const auto rsx_entry = static_cast<std::uint16_t>(page * page_size + 6);
    // A call the module does not serve: on to the BDOS with C and DE as
    // they came.
    testing::Registers pass;
    pass.bc = testing::bdos_write_char;
    pass.de = 0x1200 | 'x';
    const testing::RunResult passed = testing::call(*machine, rsx_entry, pass, stack_top, 1000);
    EXPECT_EQ(passed.stop, testing::Stop::warm_boot) << testing::stop_name(passed.stop);
    EXPECT_EQ(machine->output, "x");
    EXPECT_EQ(passed.registers.sp, stack_top);
    // Function 60 for 57h: the module's answer, no BDOS call.
    const std::uint8_t block[] = {0x57, 1, buffer & 0xFF, buffer >> 8};
    std::copy(std::begin(block), std::end(block), machine->memory.begin() + parameters);
    testing::Registers serve;
    serve.bc = 60;
    serve.de = parameters;
    const testing::RunResult served = testing::call(*machine, rsx_entry, serve, stack_top, 1000);
    EXPECT_EQ(served.stop, testing::Stop::warm_boot) << testing::stop_name(served.stop);
    EXPECT_EQ(machine->output, "x");
    const unsigned module_page = page + 1;
    const testing::Registers& r = served.registers;
    EXPECT_EQ(r.hl, module_page * page_size);
    EXPECT_EQ(r.af >> 8, r.hl & 0xFF);  // A = L
    EXPECT_EQ(r.bc >> 8, r.hl >> 8);    // B = H
    EXPECT_EQ(r.af & 0x01, 0);          // carry clear: served
    EXPECT_EQ(r.sp, stack_top);
    const auto& memory = machine->memory;
    EXPECT_EQ(memory[buffer], module_page);
    const unsigned offsets[] = {0x00, 0x10, 0xFF, 0x1A5};
    for (std::size_t i = 0; i < std::size(offsets); ++i) {
        EXPECT_EQ(get_le16(&memory[buffer + 1 + 2 * i]), module_page * page_size + offsets[i]);
    }
}

}  // namespace
}  // namespace vorska
