// A Z80 test machine on libz80ex: 64 KiB of RAM, a T-state count, a stop on
// HALT or on a jump to 0x0000, and a small CP/M BDOS at 0x0005 served here
// in C++ (console output 2 and 9, scripted console input 1, 6, 10 and 11,
// the top of memory at 0x0006; and files opened, read record by record and
// closed, functions 15, 16, 20 and 26, from a disk of files held here).
//
// The BDOS is as strict as a real one.  The CP/M 2.2 and CP/M 3 manuals
// promise a caller only this: the function's result, a single byte in A or
// a word in HL, with A equal to L and B equal to H on return from every
// function; SP back where it was; and memory left alone except where the
// function writes.  CP/M 3's manual adds that the BDOS does not restore the
// registers it is given: saving them is the caller's task.  The manuals,
// written for the 8080, say nothing of IX, IY or the alternate set, and a
// Z80 BIOS (the BDOS calls it for every character) may use them all; nor do
// they promise the stack below the caller's return address, which an RSX in
// front of the BDOS or an interrupt may use.  So after each call this
// machine gives back, with values that differ from call to call (`poison`):
//   - every byte of AF, BC, DE, HL, IX, IY, AF', BC', DE', HL' changed, but
//     for the result: A = L = the byte result (functions 1, 6 with E = FF
//     or FE, 11); and in every case A = L and B = H;
//   - each of the `bdos_stack_poison` bytes below the return address
//     changed;
//   - SP, the interrupt state, I and R as they were.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vorska::testing {

constexpr std::uint16_t bdos_call_address = 0x0005;
constexpr std::uint16_t bdos_address_field = 0x0006;
constexpr std::uint16_t warm_boot_address = 0x0000;
constexpr std::uint16_t cpm_program_origin = 0x0100;

// The BDOS functions the machine serves.
constexpr std::uint8_t bdos_read_char = 1;
constexpr std::uint8_t bdos_write_char = 2;
constexpr std::uint8_t bdos_direct_io = 6;
constexpr std::uint8_t bdos_print_text = 9;
constexpr std::uint8_t bdos_read_line = 10;
constexpr std::uint8_t bdos_console_status = 11;
constexpr std::uint8_t bdos_open_file = 15;
constexpr std::uint8_t bdos_close_file = 16;
constexpr std::uint8_t bdos_read_sequential = 20;
constexpr std::uint8_t bdos_set_dma = 26;

// Files: whole records of 128 bytes, named in an FCB of 36 bytes.
constexpr std::size_t cpm_record_size = 128;
constexpr std::size_t fcb_size = 36;
constexpr std::size_t fcb_name_size = 11;  // bytes 1 to 11: name and type
constexpr std::uint16_t default_dma = 0x0080;
// The BDOS's answers.
constexpr std::uint8_t bdos_not_found = 0xFF;
constexpr std::uint8_t bdos_end_of_file = 1;

// Why a run ended.
enum class Stop {
    halted,         // a HALT instruction
    warm_boot,      // a jump, call or return to 0x0000
    input_used_up,  // console input asked for after the script's end
    unknown_bdos,   // a BDOS function the machine does not serve
    step_limit,     // the instruction limit ran out
    bad_file_call,  // a file read or closed through an FCB that is not open
};

// The drive codes of A: and B: in a file's FCB and in a DiskFile.
constexpr std::uint8_t drive_a = 1;
constexpr std::uint8_t drive_b = 2;

// A file of the machine's disk: its drive (1 for A: to 16 for P:), its name
// and type as an FCB holds them (11 characters, padded with spaces), and
// its records.  `read_error_record`, when not negative, is the record
// whose read fails with `read_error_answer`.
struct DiskFile {
    std::uint8_t drive = 1;
    std::string name;
    std::vector<std::uint8_t> records;  // a multiple of 128 bytes
    long read_error_record = -1;
    std::uint8_t read_error_answer = 0xFF;
};

// The bytes `bytes` as whole records: the last one filled up with `fill`,
// then `extra_records` more records of `fill`.
std::vector<std::uint8_t> as_records(const std::vector<std::uint8_t>& bytes, std::uint8_t fill,
                                     std::size_t extra_records = 0);

const char* stop_name(Stop stop);

// The sixteen-bit registers of the Z80, the alternate set included.
struct Registers {
    std::uint16_t af = 0, bc = 0, de = 0, hl = 0;
    std::uint16_t af2 = 0, bc2 = 0, de2 = 0, hl2 = 0;
    std::uint16_t ix = 0, iy = 0, sp = 0, pc = 0;
    bool iff1 = false, iff2 = false;
};

// The bytes below a BDOS call's return address that come back overwritten.
constexpr std::uint16_t bdos_stack_poison = 16;

struct Machine {
    std::array<std::uint8_t, 0x10000> memory{};
    std::uint64_t bdos_calls = 0;  // served so far; it seeds each call's poison
    std::uint64_t t_states = 0;    // of every instruction run so far
    std::string output;            // what the program wrote to the console
    std::string input;             // the console input the program reads
    std::size_t input_at = 0;      // the next character of `input`
    // Console status (function 11, and 6 with E = FE) reports a waiting key
    // only after this many polls, and only while `input` has characters.
    std::size_t polls_before_key = std::numeric_limits<std::size_t>::max();
    std::size_t polls = 0;
    std::uint16_t lowest_sp = 0xFFFF;  // the lowest SP seen after an instruction
    // When not empty (65536 entries each): the T-states and the runs of the
    // instruction at each address, prefixes included.
    std::vector<std::uint64_t> t_states_at;
    std::vector<std::uint64_t> runs_at;
    // The disk: drive A: is the current drive, FCB drive 0.  An open file
    // is known by its FCB's address; the BDOS keeps its place in the FCB,
    // as CP/M does (the extent at byte 12, the record in it at byte 32): an
    // open takes the extent and the record the FCB names, so that a caller
    // must set both to 0 to read from the start.  It refuses a read or a
    // close through an FCB whose bytes 0 to 11 or 13 to 31 changed since
    // the open or the last read (Stop::bad_file_call).
    std::vector<DiskFile> files;
    std::uint16_t dma = default_dma;
    struct OpenFile {
        std::uint16_t fcb = 0;
        std::size_t file = 0;                  // index in `files`
        std::array<std::uint8_t, 32> fixed{};  // the FCB's bytes 0 to 31 as the BDOS left them
    };
    std::vector<OpenFile> open_files;
    std::uint64_t opens = 0, closes = 0, reads = 0;
};

// The poison of the `call_number`th BDOS call: a value for each of the
// registers it changes, a different one for every call and register.
std::uint16_t poison(std::uint64_t call_number, unsigned register_index);

struct RunResult {
    Stop stop = Stop::step_limit;
    Registers registers;  // at the stop
    std::uint64_t steps = 0;
};

// Sets up page zero the way CP/M leaves it for a program: the jump to the
// BIOS's warm boot at 0x0000 and a jump to the BDOS at 0x0005 whose
// address, `bdos_base`, lies at 0x0006, so that a program finds the top of
// its memory there.
void install_bdos(Machine& machine, std::uint16_t bdos_base);

// Runs from `start` (registers as given, PC and SP taken from it) until a
// stop, at most `max_steps` instructions.  A call of 0x0005 is served by the
// BDOS of the machine.
RunResult run(Machine& machine, const Registers& start, std::uint64_t max_steps);

// Calls the routine at `address` as a CALL would, with the return address
// 0x0000 pushed at `stack_top`, so that its RET ends the run.
RunResult call(Machine& machine, std::uint16_t address, Registers registers,
               std::uint16_t stack_top, std::uint64_t max_steps);

// True when the `size` bytes from `start` and the `other_size` bytes from
// `other_start` share an address.
inline bool overlaps(std::size_t start, std::size_t size, std::size_t other_start,
                     std::size_t other_size)
{
    return start < other_start + other_size && other_start < start + size;
}

}  // namespace vorska::testing
