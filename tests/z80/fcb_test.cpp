// vorska_fcb and vorska_fcb_name on the test machine: file names of
// command lines parsed into FCBs as the command interpreter fills them,
// names typed by a user refused where they are no single file name, and
// the routines' contracts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "z80/loader_fixture.h"

namespace vorska::testing {
namespace {

constexpr std::uint16_t fcb_origin = 0x4000;  // where the build assembles it
constexpr std::uint16_t fcb_text_address = 0x8000;
constexpr std::uint16_t fcb_address = 0x9000;
constexpr std::uint16_t fcb_parsed = 16;      // what vorska_fcb writes
constexpr std::uint16_t fcb_whole = 36;       // what vorska_fcb_name writes
constexpr std::uint16_t fcb_stack_depth = 6;  // below the return address
constexpr std::uint16_t fcb_name_stack_depth = 8;
constexpr std::uint64_t fcb_step_limit = 10'000;
constexpr std::uint8_t result_wild = 1;
constexpr std::uint8_t result_drive = 2;
constexpr std::uint8_t result_long = 4;
constexpr std::uint16_t carry_flag = 0x01;
constexpr std::uint16_t zero_flag = 0x40;

const Bytes& fcb_image()
{
    static const Bytes image = read_file(VORSKA_FCB_IMAGE);
    return image;
}

// The address of `name` in pasmo's symbol table of the image: lines
// "NAME EQU 0ABCDH".
std::uint16_t fcb_symbol(const std::string& name)
{
    std::istringstream in(read_text(VORSKA_FCB_SYMBOLS));
    for (std::string symbol, equ, value; in >> symbol >> equ >> value;) {
        if (symbol == name) {
            return static_cast<std::uint16_t>(std::stoul(value, nullptr, 16));
        }
    }
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

struct FcbCall {
    Machine machine;
    std::array<std::uint8_t, 0x10000> before{};
    RunResult result;
    Registers given;
};

// Calls `entry` with HL = `text` (a 0 after it) and DE = the FCB; all
// other memory 0x76, the FCB included.
std::unique_ptr<FcbCall> call_fcb(const std::string& entry, const std::string& text)
{
    auto run = std::make_unique<FcbCall>();
    Machine& machine = run->machine;
    machine.memory.fill(0x76);
    std::copy(fcb_image().begin(), fcb_image().end(), machine.memory.begin() + fcb_origin);
    std::copy(text.begin(), text.end(), machine.memory.begin() + fcb_text_address);
    machine.memory[fcb_text_address + text.size()] = 0;
    run->before = machine.memory;
    run->given = kept_registers();
    run->given.hl = fcb_text_address;
    run->given.de = fcb_address;
    run->given.ix = 0x7E81;
    run->result = call(machine, fcb_symbol(entry), run->given, fcb_origin, fcb_step_limit);
    return run;
}

// The contract both entries share: DE, IX, IY and the alternate set kept;
// nothing written but `written` bytes of the FCB and `depth` bytes of stack.
void expect_contract(const FcbCall& run, std::uint16_t written, std::uint16_t depth)
{
    const Registers& r = run.result.registers;
    EXPECT_EQ(r.de, fcb_address);
    EXPECT_EQ(r.ix, 0x7E81);
    EXPECT_EQ(r.iy, run.given.iy);
    EXPECT_EQ(r.af2, run.given.af2);
    EXPECT_EQ(r.bc2, run.given.bc2);
    EXPECT_EQ(r.de2, run.given.de2);
    EXPECT_EQ(r.hl2, run.given.hl2);
    EXPECT_GE(run.machine.lowest_sp + depth, fcb_origin - 2) << "too deep a stack";
    std::size_t changed = 0;
    for (std::size_t j = 0; j < run.before.size(); ++j) {
        const bool fcb_byte = j >= fcb_address && j < fcb_address + std::size_t{written};
        const bool stack_byte = j + 2 + depth >= fcb_origin && j < fcb_origin;
        changed += !fcb_byte && !stack_byte && run.machine.memory[j] != run.before[j];
    }
    EXPECT_EQ(changed, 0U) << "bytes changed outside the FCB and the stack";
}

// The FCB's drive and its 11 characters of name and type.
std::string fcb_text(const FcbCall& run)
{
    const auto& m = run.machine.memory;
    return std::to_string(m[fcb_address]) + " " +
           std::string(m.begin() + fcb_address + 1, m.begin() + fcb_address + 12);
}

struct FcbCase {
    const char* text;
    const char* fcb;      // the drive in decimal, a blank, name and type
    std::size_t stop;     // where HL ends, from the text's start
    std::uint8_t result;  // A
};

TEST(VorskaFcb, ParsesFileNamesAsTheCommandInterpreterDoes)
{
    const FcbCase cases[] = {
        {"hello", "0 HELLO      ", 5, 0},
        {"  b:one two.c", "2 ONE        ", 7, 0},
        {"two.c", "0 TWO     C  ", 5, 0},
        {"\tlower.Case  ", "0 LOWER   CAS", 11, result_long},
        {"verylongname.text,foo", "0 VERYLONGTEX", 17, result_long},
        {"abcdefgh.ijk", "0 ABCDEFGHIJK", 12, 0},
        {"p:x.y", "16 X       Y  ", 5, 0},
        {"c:", "3            ", 2, 0},
        {"c:\r", "3            ", 2, 0},
        {"", "0            ", 0, 0},
        {"=a", "0            ", 0, 0},
        {"a|b", "0 A          ", 1, 0},
        {"x;pw", "0 X          ", 1, 0},
        {"a:b:c", "1 B          ", 3, 0},
        {"a.b.c", "0 A       B  ", 3, 0},
        {"name.\x1a", "0 NAME       ", 5, 0},
        {"ab_c.d-e", "0 AB_C    D-E", 8, 0},
        {"\x80\xff", "0 \x80\xff         ", 2, 0},
        {"*.*", "0 ???????????", 3, result_wild},
        {"a:x?.c*", "1 X?      C??", 7, result_wild},
        {"ab*.c", "0 AB??????C  ", 5, result_wild},
        {"ab*cd.e", "0 AB??????E  ", 7, result_wild | result_long},
        {"abcdefgh*.typ", "0 ABCDEFGHTYP", 13, result_wild | result_long},
        {"q:a.b", "0 A       B  ", 5, result_drive},
        {"1:x", "0 X          ", 3, result_drive},
        {"@:x", "0 X          ", 3, result_drive},
        {"z:*", "0 ????????   ", 3, result_drive | result_wild},
    };
    ASSERT_FALSE(fcb_image().empty());
    for (const FcbCase& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        const auto run = call_fcb("vorska_fcb", c.text);
        ASSERT_EQ(run->result.stop, Stop::warm_boot) << stop_name(run->result.stop);
        const Registers& r = run->result.registers;
        EXPECT_EQ(fcb_text(*run), c.fcb);
        const auto& m = run->machine.memory;
        EXPECT_TRUE(std::all_of(m.begin() + fcb_address + 12, m.begin() + fcb_address + fcb_parsed,
                                [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(r.hl, fcb_text_address + c.stop);
        EXPECT_EQ(r.af >> 8, c.result);
        EXPECT_EQ((r.af & zero_flag) != 0, c.result == 0) << "Z must tell a plain name";
        expect_contract(*run, fcb_parsed, fcb_stack_depth);
    }
}

struct NameCase {
    const char* text;
    const char* fcb;  // as FcbCase; empty: refused
    std::size_t stop = 0;
    std::uint8_t wildcards = 0;  // the "?" in name and type
};

TEST(VorskaFcb, TakesOneTypedFileNameAndRefusesWhatIsNone)
{
    const NameCase cases[] = {
        {"B:NAME.DLL", "2 NAME    DLL", 10},
        {"hello", "0 HELLO      ", 5},
        {"  p:Hi.c ARGS", "16 HI      C  ", 8},
        {"\ta:x.y\r", "1 X       Y  ", 6},
        {"x.y\n", "0 X       Y  ", 3},
        {"ABCDEFGH.ABC", "0 ABCDEFGHABC", 12},
        {"NA*.D?L", "0 NA??????D?L", 7, 7},
        {"ABCDEFGHI", ""},
        {"A.ABCD", ""},
        {"NA*X", ""},
        {"Q:X", ""},
        {"1:X", ""},
        {"B:", ""},
        {".DLL", ""},
        {"", ""},
        {"A.B.C", ""},
        {"X<Y", ""},
        {"X,Y", ""},
        {"X_Y", ""},
        {"X\x7f", ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        const auto run = call_fcb("vorska_fcb_name", c.text);
        ASSERT_EQ(run->result.stop, Stop::warm_boot) << stop_name(run->result.stop);
        const Registers& r = run->result.registers;
        expect_contract(*run, fcb_whole, fcb_name_stack_depth);
        if (*c.fcb == '\0') {
            EXPECT_NE(r.af & carry_flag, 0) << "taken as " << fcb_text(*run);
            continue;
        }
        ASSERT_EQ(r.af & carry_flag, 0);
        EXPECT_EQ(fcb_text(*run), c.fcb);
        const auto& m = run->machine.memory;
        EXPECT_TRUE(std::all_of(m.begin() + fcb_address + 12, m.begin() + fcb_address + fcb_whole,
                                [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(r.hl, fcb_text_address + c.stop);
        EXPECT_EQ(r.af >> 8, c.wildcards);
        EXPECT_EQ((r.af & zero_flag) != 0, c.wildcards == 0);
    }
}

}  // namespace
}  // namespace vorska::testing
