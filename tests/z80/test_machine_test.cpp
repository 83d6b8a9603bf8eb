// The test machine itself: its stops, its T-state count and its BDOS.
#include "z80/test_machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_support.h"
#include "z80/loader_fixture.h"

namespace vorska::testing {
namespace {

constexpr std::uint16_t program_origin = 0x0100;
constexpr std::uint16_t top = 0xF000;

// A machine with the BDOS installed and `program` at 0x0100.
std::unique_ptr<Machine> machine_with(const std::string& source)
{
    auto machine = std::make_unique<Machine>();
    install_bdos(*machine, top);
    const Bytes program = assemble_text("\tORG\t#0100\n" + source);
    EXPECT_FALSE(program.empty());
    std::copy(program.begin(), program.end(), machine->memory.begin() + program_origin);
    return machine;
}

TEST(TestMachine, StopsOnHaltOrJumpToZeroAndCountsTStates)
{
    // ld a,5 (7) + halt (4)
    auto halting = machine_with("\tld\ta,5\n\thalt\n");
    Registers start;
    start.pc = program_origin;
    start.sp = top;
    const RunResult halted = run(*halting, start, 100);
    EXPECT_EQ(halted.stop, Stop::halted);
    EXPECT_EQ(halted.registers.af >> 8, 5);
    EXPECT_EQ(halting->t_states, 11U);

    // nop (4) + ret (10) to the 0x0000 that call pushes
    auto returning = machine_with("\tnop\n\tret\n");
    const RunResult returned = call(*returning, program_origin, Registers{}, top, 100);
    EXPECT_EQ(returned.stop, Stop::warm_boot);
    EXPECT_EQ(returning->t_states, 14U);

    // Counted by address when asked: ld a,5 at 0x0100, halt at 0x0102.
    auto profiled = machine_with("\tld\ta,5\n\thalt\n");
    profiled->t_states_at.assign(0x10000, 0);
    profiled->runs_at.assign(0x10000, 0);
    run(*profiled, start, 100);
    EXPECT_EQ(profiled->t_states_at[program_origin], 7U);
    EXPECT_EQ(profiled->t_states_at[program_origin + 2], 4U);
    EXPECT_EQ(profiled->runs_at[program_origin], 1U);

    auto looping = machine_with("loop:\tjr\tloop\n");
    const RunResult stopped = run(*looping, start, 1000);
    EXPECT_EQ(stopped.stop, Stop::step_limit);
    EXPECT_EQ(stopped.steps, 1000U);
}

TEST(TestMachine, BdosWritesAndReadsTheConsole)
{
    auto machine = machine_with(
        "\tld\thl,(6)\n\tld\t(top),hl\n"
        "\tld\tc,2\n\tld\te,'A'\n\tcall\t5\n"
        "\tld\tc,9\n\tld\tde,text\n\tcall\t5\n"
        "\tld\tc,1\n\tcall\t5\n\tld\t(got),a\n"
        "\tld\tc,10\n\tld\tde,buffer\n\tcall\t5\n"
        "\tld\tc,11\n\tcall\t5\n\tld\t(status),a\n"
        "\tld\tc,11\n\tcall\t5\n\tld\t(status+1),a\n"
        "\tld\tc,6\n\tld\te,#FF\n\tcall\t5\n\tld\t(got+1),a\n"
        "\tld\tc,6\n\tld\te,'!'\n\tcall\t5\n"
        "\tret\n"
        "text:\tdb\t\"bc$\"\n"
        "got:\tdb\t0,0\nstatus:\tdb\t9,9\ntop:\tdw\t0\n"
        "buffer:\tdb\t4,0\n\tds\t6\n");
    machine->input = "xline too long\nqr";
    machine->polls_before_key = 1;
    const RunResult result = call(*machine, program_origin, Registers{}, top, 10'000);
    ASSERT_EQ(result.stop, Stop::warm_boot) << stop_name(result.stop);
    EXPECT_EQ(machine->output, "Abcxline!");
    // The data lies at the end of the program, found by the text "bc$".
    const auto& m = machine->memory;
    const auto text =
        std::search(m.begin() + program_origin, m.end(), std::begin("bc$"), std::end("bc$") - 1);
    ASSERT_NE(text, m.end());
    const auto got = text + 3;
    EXPECT_EQ(got[0], 'x');
    EXPECT_EQ(got[1], 'q');   // direct input: the next character
    EXPECT_EQ(got[2], 0);     // no key on the first poll
    EXPECT_EQ(got[3], 0xFF);  // a key on the second
    EXPECT_EQ(got[4] | got[5] << 8, top);
    EXPECT_EQ(got[6], 4);  // the buffer: its maximum, the count, the text cut
    EXPECT_EQ(got[7], 4);
    EXPECT_EQ(std::string(got + 8, got + 12), "line");
}

TEST(TestMachine, InputUsedUpAndUnknownFunctionsStopTheRun)
{
    auto reading = machine_with("\tld\tc,1\n\tcall\t5\n\tret\n");
    EXPECT_EQ(call(*reading, program_origin, Registers{}, top, 100).stop, Stop::input_used_up);
    auto unknown = machine_with("\tld\tc,17\n\tcall\t5\n\tret\n");
    EXPECT_EQ(call(*unknown, program_origin, Registers{}, top, 100).stop, Stop::unknown_bdos);
}

// One BDOS call of the strictness table: the function, E, the console input
// and the byte result it must give back in A and L (negative: none).
struct StrictCall {
    std::uint8_t function;
    std::uint8_t e;
    const char* input;
    int result;
};

constexpr StrictCall strict_calls[] = {
    {bdos_write_char, 'A', "", -1},          {bdos_print_text, 0, "", -1},
    {bdos_read_char, 0, "k", 'k'},           {bdos_direct_io, 0xFF, "d", 'd'},
    {bdos_direct_io, 0xFE, "", 0},           {bdos_direct_io, '!', "", -1},
    {bdos_read_line, 0, "li\n", -1},         {bdos_console_status, 0, "", 0},
    {bdos_open_file, 0, "", bdos_not_found}, {bdos_set_dma, 0, "", -1},
};

// Each byte of a register pair that a call must change.
void expect_every_byte_changed(std::uint16_t before, std::uint16_t after, const char* name)
{
    EXPECT_NE(before >> 8, after >> 8) << name << " high byte kept";
    EXPECT_NE(before & 0xFF, after & 0xFF) << name << " low byte kept";
}

TEST(TestMachine, BdosKeepsOnlyWhatCpmPromises)
{
    // call 5, then halt: the registers as the BDOS gives them back.  The
    // text and the line buffer lie at 0x0200; the stack below 0x8000.
    constexpr std::uint16_t data = 0x0200;
    constexpr std::uint16_t stack = 0x8000;
    for (const StrictCall& c : strict_calls) {
        SCOPED_TRACE("function " + std::to_string(c.function) + ", E " + std::to_string(c.e));
        auto machine = machine_with("\tcall\t5\n\thalt\n");
        machine->memory[data] = 8;  // "$" text, or a line buffer of 8
        machine->memory[data + 1] = '$';
        machine->input = c.input;
        const std::uint16_t return_at = stack - 2;
        for (std::uint16_t i = 1; i <= bdos_stack_poison + 2; ++i) {
            machine->memory[static_cast<std::uint16_t>(return_at - i)] =
                static_cast<std::uint8_t>(i);
        }
        Registers start = kept_registers();
        start.af = 0x1234;
        start.bc = static_cast<std::uint16_t>(0x5600 | c.function);
        start.de = c.function == bdos_print_text || c.function == bdos_read_line
                       ? data
                       : static_cast<std::uint16_t>(0x7800 | c.e);
        start.hl = 0x9ABC;
        start.ix = 0xDEF0;
        start.pc = program_origin;
        start.sp = stack;
        const Registers entry = start;
        const RunResult first = run(*machine, start, 10);
        ASSERT_EQ(first.stop, Stop::halted) << stop_name(first.stop);
        const Registers& r = first.registers;
        const auto a = r.af >> 8;
        EXPECT_EQ(a, r.hl & 0xFF) << "A = L";
        EXPECT_EQ(r.bc >> 8, r.hl >> 8) << "B = H";
        if (c.result >= 0) {
            EXPECT_EQ(a, c.result);
        } else {
            EXPECT_NE(a, entry.af >> 8);
            EXPECT_NE(r.hl & 0xFF, entry.hl & 0xFF);
        }
        EXPECT_NE(r.af & 0xFF, entry.af & 0xFF) << "F kept";
        EXPECT_NE(r.bc & 0xFF, entry.bc & 0xFF) << "C kept";
        EXPECT_NE(r.bc >> 8, entry.bc >> 8) << "B kept";
        EXPECT_NE(r.hl >> 8, entry.hl >> 8) << "H kept";
        expect_every_byte_changed(entry.de, r.de, "DE");
        expect_every_byte_changed(entry.ix, r.ix, "IX");
        expect_every_byte_changed(entry.iy, r.iy, "IY");
        expect_every_byte_changed(entry.af2, r.af2, "AF'");
        expect_every_byte_changed(entry.bc2, r.bc2, "BC'");
        expect_every_byte_changed(entry.de2, r.de2, "DE'");
        expect_every_byte_changed(entry.hl2, r.hl2, "HL'");
        // SP back where it was, the interrupt state kept.
        EXPECT_EQ(r.sp, stack);
        EXPECT_EQ(r.iff1, entry.iff1);
        EXPECT_EQ(r.iff2, entry.iff2);
        // The stack below the return address changed, the bytes under it not.
        for (std::uint16_t i = 1; i <= bdos_stack_poison; ++i) {
            EXPECT_NE(machine->memory[static_cast<std::uint16_t>(return_at - i)], i)
                << "stack byte " << i << " below the return address kept";
        }
        EXPECT_EQ(machine->memory[return_at - bdos_stack_poison - 1], bdos_stack_poison + 1);
        // The same call again gives other values: the poison differs from
        // call to call.
        machine->input_at = 0;
        const RunResult second = run(*machine, start, 10);
        ASSERT_EQ(second.stop, Stop::halted) << stop_name(second.stop);
        EXPECT_NE(second.registers.de, r.de);
        EXPECT_NE(second.registers.ix, r.ix);
    }
}

// The disk: a file of 130 records read in order to where the DMA address
// points, across its first extent of 128 records, then the end of the
// file, then the close; the place kept in the FCB as CP/M keeps it.
TEST(TestMachine, DiskServesRecordsInOrderThroughTheOpenFcb)
{
    constexpr std::uint16_t fcb = 0x0300;
    constexpr std::uint16_t answers = 0x0380;
    constexpr std::uint16_t into = 0x4000;
    constexpr std::size_t records = 130;
    auto machine = machine_with(
        "\tld\tde,#0300\n\tld\tc,15\n\tcall\t5\n\tld\t(#0380),a\n"
        "\tld\thl,#4000\n\tld\tb,130\n"
        "next:\tpush\tbc\n\tpush\thl\n\tex\tde,hl\n\tld\tc,26\n\tcall\t5\n"
        "\tld\tde,#0300\n\tld\tc,20\n\tcall\t5\n\tpop\thl\n\tpop\tbc\n"
        "\tor\ta\n\tjr\tnz,failed\n\tld\tde,128\n\tadd\thl,de\n\tdjnz\tnext\n"
        "\tld\tde,#0300\n\tld\tc,20\n\tcall\t5\n\tld\t(#0381),a\n"
        "\tld\tde,#0300\n\tld\tc,16\n\tcall\t5\n\tld\t(#0382),a\n\thalt\n"
        "failed:\tld\t(#0383),a\n\thalt\n");
    DiskFile file;
    file.drive = 3;
    file.name = "DATA    BIN";
    for (std::size_t j = 0; j < records * cpm_record_size; ++j) {
        file.records.push_back(static_cast<std::uint8_t>(j * 7 + j / 251));
    }
    machine->files.push_back(file);
    machine->memory[fcb] = 3;
    const std::string name = "DATA    B?N";  // a "?" matches any character
    std::copy(name.begin(), name.end(), machine->memory.begin() + fcb + 1);
    machine->memory[answers + 3] = 0x55;
    Registers start;
    start.pc = program_origin;
    start.sp = top;
    ASSERT_EQ(run(*machine, start, 100'000).stop, Stop::halted);
    EXPECT_EQ(machine->memory[answers], 0);         // opened
    EXPECT_EQ(machine->memory[answers + 3], 0x55);  // every record read
    EXPECT_EQ(machine->memory[answers + 1], bdos_end_of_file);
    EXPECT_EQ(machine->memory[answers + 2], 0);  // closed
    EXPECT_TRUE(
        std::equal(file.records.begin(), file.records.end(), machine->memory.begin() + into));
    EXPECT_EQ(machine->memory[fcb + 12], 1);  // the second extent
    EXPECT_EQ(machine->memory[fcb + 32], 2);  // its third record next
    EXPECT_TRUE(machine->open_files.empty());

    // A name of another drive is not found; a read through an FCB whose
    // allocation changed after the open stops the run.
    auto other = machine_with(
        "\tld\tde,#0300\n\tld\tc,15\n\tcall\t5\n\tld\t(#0380),a\n"
        "\tld\ta,(#0300)\n\tinc\ta\n\tld\t(#0300),a\n\tld\tde,#0300\n\tld\tc,15\n"
        "\tcall\t5\n\tld\t(#0381),a\n\tld\thl,#0310\n\tinc\t(hl)\n"
        "\tld\tde,#0300\n\tld\tc,20\n\tcall\t5\n\thalt\n");
    other->files.push_back(file);
    other->memory[fcb] = 2;
    std::copy(file.name.begin(), file.name.end(), other->memory.begin() + fcb + 1);
    EXPECT_EQ(run(*other, start, 1000).stop, Stop::bad_file_call);
    EXPECT_EQ(other->memory[answers], bdos_not_found);  // B: holds no such file
    EXPECT_EQ(other->memory[answers + 1], 0);           // C: does
}

}  // namespace
}  // namespace vorska::testing
