// The test machine itself: its stops, its T-state count and its BDOS.
#include "z80/test_machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_support.h"

namespace vorska::testing {
namespace {

constexpr std::uint16_t origin = 0x0100;
constexpr std::uint16_t top = 0xF000;

// A machine with the BDOS installed and `program` at 0x0100.
std::unique_ptr<Machine> machine_with(const std::string& source)
{
    auto machine = std::make_unique<Machine>();
    install_bdos(*machine, top);
    const Bytes program = assemble_text("\tORG\t#0100\n" + source);
    EXPECT_FALSE(program.empty());
    std::copy(program.begin(), program.end(), machine->memory.begin() + origin);
    return machine;
}

TEST(TestMachine, StopsOnHaltOrJumpToZeroAndCountsTStates)
{
    // ld a,5 (7) + halt (4)
    auto halting = machine_with("\tld\ta,5\n\thalt\n");
    Registers start;
    start.pc = origin;
    start.sp = top;
    const RunResult halted = run(*halting, start, 100);
    EXPECT_EQ(halted.stop, Stop::halted);
    EXPECT_EQ(halted.registers.af >> 8, 5);
    EXPECT_EQ(halting->t_states, 11U);

    // nop (4) + ret (10) to the 0x0000 that call pushes
    auto returning = machine_with("\tnop\n\tret\n");
    const RunResult returned = call(*returning, origin, Registers{}, top, 100);
    EXPECT_EQ(returned.stop, Stop::warm_boot);
    EXPECT_EQ(returning->t_states, 14U);

    // Counted by address when asked: ld a,5 at 0x0100, halt at 0x0102.
    auto profiled = machine_with("\tld\ta,5\n\thalt\n");
    profiled->t_states_at.assign(0x10000, 0);
    profiled->runs_at.assign(0x10000, 0);
    run(*profiled, start, 100);
    EXPECT_EQ(profiled->t_states_at[origin], 7U);
    EXPECT_EQ(profiled->t_states_at[origin + 2], 4U);
    EXPECT_EQ(profiled->runs_at[origin], 1U);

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
    const RunResult result = call(*machine, origin, Registers{}, top, 10'000);
    ASSERT_EQ(result.stop, Stop::warm_boot) << stop_name(result.stop);
    EXPECT_EQ(machine->output, "Abcxline!");
    // The data lies at the end of the program, found by the text "bc$".
    const auto& m = machine->memory;
    const auto text =
        std::search(m.begin() + origin, m.end(), std::begin("bc$"), std::end("bc$") - 1);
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
    EXPECT_EQ(call(*reading, origin, Registers{}, top, 100).stop, Stop::input_used_up);
    auto unknown = machine_with("\tld\tc,15\n\tcall\t5\n\tret\n");
    EXPECT_EQ(call(*unknown, origin, Registers{}, top, 100).stop, Stop::unknown_bdos);
}

}  // namespace
}  // namespace vorska::testing
