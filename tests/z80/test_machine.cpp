/*
 * Runs Z80 code from a Machine's memory on a z80ex CPU and plays the part of CP/M around it.
 * `call` puts the warm boot address on the stack as the return address and hands over to `run`,
 * which looks at PC before each instruction: at the warm boot address it stops, at the BDOS
 * address it lets `serve_bdos` answer in C++. A served call then has its registers and the stack
 * below its return address overwritten, so that a program relying on what a BDOS may change fails
 * here. The Machine keeps the console script, the output, the open files, the DMA address and the
 * counters from one run to the next, while the CPU is new for each run.
 */
#include "z80/test_machine.h"

#include <z80ex/z80ex.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <memory>

namespace vorska::testing {
namespace {

constexpr std::uint8_t jp_opcode = 0xC3;
// Where the jump at 0x0000 leads: the warm boot entry of a BIOS at the top
// of memory.  The machine stops before it is taken.
constexpr std::uint16_t bios_warm_boot = 0xFF03;
// Two values of E select input and status; a direct I/O call with another value in E writes that
// byte. FF and FE thus cannot be printed this way.
constexpr std::uint8_t direct_io_input = 0xFF;
constexpr std::uint8_t direct_io_status = 0xFE;
constexpr std::uint8_t key_waiting = 0xFF;
constexpr char text_end = '$';

// Opcode fetches and data reads come here alike, since the argument that tells them apart is
// ignored.
Z80EX_BYTE read_memory(Z80EX_CONTEXT*, Z80EX_WORD address, int, void* data)
{
    return static_cast<Machine*>(data)->memory[address];
}

// All of memory is writable, page zero included. A program that overwrites the jumps there still
// has its BDOS calls and warm boots caught, because `run` goes by PC and not by the bytes.
void write_memory(Z80EX_CONTEXT*, Z80EX_WORD address, Z80EX_BYTE value, void* data)
{
    static_cast<Machine*>(data)->memory[address] = value;
}

Z80EX_BYTE read_port(Z80EX_CONTEXT*, Z80EX_WORD, void*)
{
    return 0xFF;
}

void write_port(Z80EX_CONTEXT*, Z80EX_WORD, Z80EX_BYTE, void*) {}

// z80ex asks for this callback when it is created; `run` raises no interrupts, so the value has no
// part in a run.
Z80EX_BYTE read_interrupt_vector(Z80EX_CONTEXT*, void*)
{
    return 0xFF;
}

struct CpuDeleter {
    void operator()(Z80EX_CONTEXT* cpu) const { z80ex_destroy(cpu); }
};
using Cpu = std::unique_ptr<Z80EX_CONTEXT, CpuDeleter>;

// The CPU keeps the address of `machine` for its callbacks, so the Machine must stay in place for
// as long as the CPU lives.
Cpu make_cpu(Machine& machine)
{
    return Cpu(z80ex_create(read_memory, &machine, write_memory, &machine, read_port, &machine,
                            write_port, &machine, read_interrupt_vector, &machine));
}

// The sixteen-bit registers, each with its field in Registers.
struct RegisterField {
    Z80_REG_T reg;
    std::uint16_t Registers::*field;
};
// Both copying directions walk this table, so a register left out would lose its changes on the
// way through `serve_bdos`. PC belongs here too: writing it back is how a served call returns to
// its caller.
constexpr RegisterField register_fields[] = {
    {regAF, &Registers::af},   {regBC, &Registers::bc},   {regDE, &Registers::de},
    {regHL, &Registers::hl},   {regAF_, &Registers::af2}, {regBC_, &Registers::bc2},
    {regDE_, &Registers::de2}, {regHL_, &Registers::hl2}, {regIX, &Registers::ix},
    {regIY, &Registers::iy},   {regSP, &Registers::sp},   {regPC, &Registers::pc},
};

void set_registers(Z80EX_CONTEXT* cpu, const Registers& r)
{
    for (const RegisterField& f : register_fields) {
        z80ex_set_reg(cpu, f.reg, r.*f.field);
    }
    z80ex_set_reg(cpu, regIFF1, r.iff1 ? 1 : 0);
    z80ex_set_reg(cpu, regIFF2, r.iff2 ? 1 : 0);
}

Registers get_registers(Z80EX_CONTEXT* cpu)
{
    Registers r;
    for (const RegisterField& f : register_fields) {
        r.*f.field = z80ex_get_reg(cpu, f.reg);
    }
    r.iff1 = z80ex_get_reg(cpu, regIFF1) != 0;
    r.iff2 = z80ex_get_reg(cpu, regIFF2) != 0;
    return r;
}

// Little-endian, with the second address wrapped to 16 bits: the high byte of a word at FFFF comes
// from 0000.
std::uint16_t word_at(const Machine& machine, std::uint16_t address)
{
    return static_cast<std::uint16_t>(machine.memory[address] |
                                      machine.memory[static_cast<std::uint16_t>(address + 1)] << 8);
}

bool key_is_waiting(Machine& machine)
{
    // The count is compared before it goes up, so with `polls_before_key` at 5 the first five
    // polls say no and the sixth says yes. After that a key stays waiting until the script is used
    // up.
    const bool waiting =
        machine.polls >= machine.polls_before_key && machine.input_at < machine.input.size();
    ++machine.polls;
    return waiting;
}

// Reads one line of the script into the CP/M line buffer at `buffer`
// (maximum length, count, text) and echoes it; false when the script is used
// up.
bool read_line(Machine& machine, std::uint16_t buffer)
{
    // Only a script with nothing left fails. An empty line gives a count of 0, and a last line
    // without a newline is taken as it stands.
    if (machine.input_at >= machine.input.size()) {
        return false;
    }
    const std::size_t maximum = machine.memory[buffer];
    std::size_t count = 0;
    while (machine.input_at < machine.input.size()) {
        const char c = machine.input[machine.input_at++];
        if (c == '\n') {
            break;
        }
        // Characters past the maximum are consumed but neither stored nor echoed, so they do not
        // turn up in the next line: with a maximum of 3, "abcde" stores "abc" and the next call
        // starts after the newline.
        if (c == '\r' || count == maximum) {
            continue;
        }
        machine.memory[static_cast<std::uint16_t>(buffer + 2 + count)] =
            static_cast<std::uint8_t>(c);
        machine.output += c;
        ++count;
    }
    machine.memory[static_cast<std::uint16_t>(buffer + 1)] = static_cast<std::uint8_t>(count);
    return true;
}

// The registers a BDOS call changes, in the order of their poison index.
constexpr std::uint16_t Registers::*poisoned_registers[] = {
    &Registers::af, &Registers::bc,  &Registers::de,  &Registers::hl,  &Registers::ix,
    &Registers::iy, &Registers::af2, &Registers::bc2, &Registers::de2, &Registers::hl2,
};
// Ten registers take the indices 0 to 9; the stack bytes count from 1 above this value, so they
// start at 11 and share no index with a register.
constexpr unsigned stack_poison_index = std::size(poisoned_registers);

// `value`, or the next one up that is none of `avoid`: a poison byte that
// is sure to differ from what it replaces.
std::uint8_t differing(std::uint8_t value, std::initializer_list<std::uint8_t> avoid)
{
    // Ends because the callers avoid two values at most; FF steps on to 00.
    while (std::find(avoid.begin(), avoid.end(), value) != avoid.end()) {
        ++value;
    }
    return value;
}

// Makes each byte differ by itself, as a program may rely on half a pair. For an old 1234 and a
// value of 1299 the high byte moves on to 13, which gives 1399.
std::uint16_t differing_word(std::uint16_t value, std::uint16_t old)
{
    const auto high =
        differing(static_cast<std::uint8_t>(value >> 8), {static_cast<std::uint8_t>(old >> 8)});
    const auto low = differing(static_cast<std::uint8_t>(value), {static_cast<std::uint8_t>(old)});
    return static_cast<std::uint16_t>(high << 8 | low);
}

// The registers after the `call_number`th BDOS call: every byte of those in
// `poisoned_registers` changed, but for A = L = `result` when the function
// gives one; and B = H.
void poison_registers(std::uint64_t call_number, Registers& r, bool has_result, std::uint8_t result)
{
    // The loop below overwrites `r`, and the later steps still need the values from before the
    // call.
    const Registers entry = r;
    unsigned index = 0;
    for (std::uint16_t Registers::*reg : poisoned_registers) {
        r.*reg = differing_word(poison(call_number, index++), entry.*reg);
    }
    const auto entry_a = static_cast<std::uint8_t>(entry.af >> 8);
    const auto entry_b = static_cast<std::uint8_t>(entry.bc >> 8);
    const auto entry_h = static_cast<std::uint8_t>(entry.hl >> 8);
    const auto entry_l = static_cast<std::uint8_t>(entry.hl);
    // This byte goes to both L and A, so without a result it must differ from the old values of
    // both; H and B are treated the same way below. A real result is kept even if it equals what
    // was there.
    const std::uint8_t l =
        has_result ? result : differing(static_cast<std::uint8_t>(r.hl), {entry_l, entry_a});
    const std::uint8_t h = differing(static_cast<std::uint8_t>(r.hl >> 8), {entry_h, entry_b});
    r.hl = static_cast<std::uint16_t>(h << 8 | l);
    r.af = static_cast<std::uint16_t>(l << 8 | (r.af & 0x00FF));
    r.bc = static_cast<std::uint16_t>(h << 8 | (r.bc & 0x00FF));
}

// Overwrites the bytes below the return address at `sp`, each with another
// value.
void poison_stack(Machine& machine, std::uint64_t call_number, std::uint16_t sp)
{
    // Starts one below `sp`, which leaves the return address whole for `serve_bdos` to pop
    // afterwards.
    for (std::uint16_t i = 1; i <= bdos_stack_poison; ++i) {
        std::uint8_t& byte = machine.memory[static_cast<std::uint16_t>(sp - i)];
        byte = differing(static_cast<std::uint8_t>(poison(call_number, stack_poison_index + i)),
                         {byte});
    }
}

constexpr std::size_t fcb_extent = 12;
constexpr std::size_t fcb_s2 = 14;
constexpr std::size_t fcb_record_count = 15;
constexpr std::size_t fcb_current_record = 32;
constexpr std::size_t records_per_extent = 128;
constexpr std::uint8_t extent_mask = 0x1F;
constexpr std::uint8_t name_mask = 0x7F;       // the attribute bits of a name
constexpr std::uint8_t fcb_unmodified = 0x80;  // s2 after an open: nothing written

std::uint8_t& at(Machine& machine, std::uint16_t base, std::size_t offset)
{
    return machine.memory[static_cast<std::uint16_t>(base + offset)];
}

// What must stay unchanged in an FCB while it is open. The extent and the record count read as 0,
// and the current record at byte 32 lies outside, so a program may set its place in the file
// without the FCB ceasing to count as open.
std::array<std::uint8_t, 32> fixed_bytes(Machine& machine, std::uint16_t fcb)
{
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t j = 0; j < bytes.size(); ++j) {
        bytes[j] = (j == fcb_extent || j == fcb_record_count) ? 0 : at(machine, fcb, j);
    }
    return bytes;
}

// Sets the extent byte and the record count of the extent that holds the
// file's `record`th record, as the BDOS does when it moves to it.
void enter_extent(Machine& machine, std::uint16_t fcb, const DiskFile& file, std::size_t record)
{
    // For a file of 300 records, record 130 lies in extent 1 with a count of 128, and record 256
    // in extent 2 with a count of 44. For one of 256 records, record 256 starts an extent that
    // holds nothing: the test for `records <= first` gives 0 there and keeps the unsigned
    // subtraction from wrapping.
    const std::size_t records = file.records.size() / cpm_record_size;
    const std::size_t extent = record / records_per_extent;
    at(machine, fcb, fcb_extent) = static_cast<std::uint8_t>(extent);
    const std::size_t first = extent * records_per_extent;
    at(machine, fcb, fcb_record_count) = static_cast<std::uint8_t>(
        records <= first ? 0 : std::min(records - first, records_per_extent));
}

// Open: the file of the FCB's drive and name ("?" matches any character);
// A = 0 and the FCB filled as a directory entry fills it, or A = FF.
std::uint8_t open_file(Machine& machine, std::uint16_t fcb)
{
    // Drive 0 means the current drive, taken here to be drive 1.
    const std::uint8_t drive = at(machine, fcb, 0) == 0 ? 1 : at(machine, fcb, 0);
    for (std::size_t f = 0; f < machine.files.size(); ++f) {
        const DiskFile& file = machine.files[f];
        bool match = file.drive == drive && file.name.size() == fcb_name_size;
        for (std::size_t j = 0; match && j < fcb_name_size; ++j) {
            const std::uint8_t c = at(machine, fcb, 1 + j) & name_mask;
            match = c == '?' || c == static_cast<std::uint8_t>(file.name[j]);
        }
        // The extent the FCB names (its low five bits, as CP/M 2.2 takes
        // them) must exist; reading goes on from its record at byte 32,
        // which the open leaves alone.
        const std::size_t extent = at(machine, fcb, fcb_extent) & extent_mask;
        // Extent 0 opens even for an empty file. A higher one needs a record in it: extent 1
        // exists with 129 records, not with 128. A file that fails this is passed over and the
        // search goes on.
        if (!match ||
            (extent != 0 && extent * records_per_extent * cpm_record_size >= file.records.size())) {
            continue;
        }
        ++machine.opens;
        at(machine, fcb, fcb_s2) = fcb_unmodified;
        at(machine, fcb, 13) = 0;
        for (std::size_t j = 16; j < 32; ++j) {  // the allocation: block numbers
            // Each value depends on the file's index, 16 to 31 for the first file and 32 to 47 for
            // the second, so overwriting these bytes shows when `open_file_of` compares them.
            at(machine, fcb, j) = static_cast<std::uint8_t>(f * 16 + j);
        }
        enter_extent(machine, fcb, file, extent * records_per_extent);
        // Opening again through the same address replaces the earlier entry. The snapshot in the
        // new one must be taken last, when the FCB has all its bytes.
        std::erase_if(machine.open_files,
                      [fcb](const Machine::OpenFile& o) { return o.fcb == fcb; });
        machine.open_files.push_back(Machine::OpenFile{fcb, f, fixed_bytes(machine, fcb)});
        return 0;
    }
    return bdos_not_found;
}

// Both the address and the fixed bytes must match, so a copy of an open FCB elsewhere does not
// count as open. The pointer is good until `open_files` next changes.
Machine::OpenFile* open_file_of(Machine& machine, std::uint16_t fcb)
{
    for (Machine::OpenFile& o : machine.open_files) {
        if (o.fcb == fcb && o.fixed == fixed_bytes(machine, fcb)) {
            return &o;
        }
    }
    return nullptr;
}

// Read sequential: the record at the FCB's place to the DMA address, the
// place one on; A = 0, or 1 at the end of the file.
bool read_sequential(Machine& machine, std::uint16_t fcb, std::uint8_t& answer)
{
    // False means the FCB is not open, which stops the run; the end of the file and a read error
    // are ordinary answers and return true.
    Machine::OpenFile* open = open_file_of(machine, fcb);
    if (open == nullptr) {
        return false;
    }
    const DiskFile& file = machine.files[open->file];
    // Extent 1 with a current record of 3 is record 131.
    const std::size_t record =
        at(machine, fcb, fcb_extent) * records_per_extent + at(machine, fcb, fcb_current_record);
    ++machine.reads;
    // Tested before the end of the file, so the failing record may lie beyond it. The place does
    // not move, and a second try gets the same answer; a negative number matches no record.
    if (static_cast<long>(record) == file.read_error_record) {
        answer = file.read_error_answer;
        return true;
    }
    if ((record + 1) * cpm_record_size > file.records.size()) {
        answer = bdos_end_of_file;
        return true;
    }
    for (std::size_t j = 0; j < cpm_record_size; ++j) {
        machine.memory[static_cast<std::uint16_t>(machine.dma + j)] =
            file.records[record * cpm_record_size + j];
    }
    // After record 127 the current record goes to 0 and the extent to 1, even if the file ends
    // there; the next read then finds the end.
    const std::size_t next = record + 1;
    at(machine, fcb, fcb_current_record) = static_cast<std::uint8_t>(next % records_per_extent);
    enter_extent(machine, fcb, file, next);
    open->fixed = fixed_bytes(machine, fcb);
    answer = 0;
    return true;
}

// Serves the BDOS function in C of the registers `r` and changes them as a
// real BDOS may (see the header).  Gives the stop the call causes, if any,
// through `stop`.
bool serve_bdos(Machine& machine, Registers& r, Stop& stop)
{
    const std::uint8_t function = static_cast<std::uint8_t>(r.bc & 0xFF);
    const std::uint8_t e = static_cast<std::uint8_t>(r.de & 0xFF);
    std::uint8_t result = 0;
    bool has_result = true;
    switch (function) {
        case bdos_read_char:
            if (machine.input_at >= machine.input.size()) {
                // A real BDOS would wait for a key here. On a stop `run` drops the changes to `r`,
                // so its result shows the registers as they were at the call.
                stop = Stop::input_used_up;
                return false;
            }
            result = static_cast<std::uint8_t>(machine.input[machine.input_at++]);
            machine.output += static_cast<char>(result);
            break;
        case bdos_write_char:
            machine.output += static_cast<char>(e);
            has_result = false;
            break;
        case bdos_direct_io:
            if (e == direct_io_input) {
                // An empty script answers 0, no key, rather than stopping the run. This input does
                // not consult `polls_before_key` and, unlike `bdos_read_char`, does not echo.
                if (machine.input_at < machine.input.size()) {
                    result = static_cast<std::uint8_t>(machine.input[machine.input_at++]);
                }
            } else if (e == direct_io_status) {
                result = key_is_waiting(machine) ? key_waiting : 0;
            } else {
                machine.output += static_cast<char>(e);
                has_result = false;
            }
            break;
        case bdos_print_text:
            for (std::uint16_t at = r.de; machine.memory[at] != text_end; ++at) {
                machine.output += static_cast<char>(machine.memory[at]);
            }
            has_result = false;
            break;
        case bdos_read_line:
            if (!read_line(machine, r.de)) {
                stop = Stop::input_used_up;
                return false;
            }
            has_result = false;
            break;
        case bdos_console_status:
            result = key_is_waiting(machine) ? key_waiting : 0;
            break;
        case bdos_open_file:
            result = open_file(machine, r.de);
            break;
        case bdos_close_file: {
            if (open_file_of(machine, r.de) == nullptr) {
                stop = Stop::bad_file_call;
                return false;
            }
            ++machine.closes;
            // From here on a read or a second close through this FCB stops the run until it is
            // opened again.
            std::erase_if(machine.open_files,
                          [&r](const Machine::OpenFile& o) { return o.fcb == r.de; });
            break;
        }
        case bdos_read_sequential:
            if (!read_sequential(machine, r.de, result)) {
                stop = Stop::bad_file_call;
                return false;
            }
            break;
        case bdos_set_dma:
            machine.dma = r.de;
            has_result = false;
            break;
        default:
            stop = Stop::unknown_bdos;
            return false;
    }
    // Calls that stop the run are not numbered. As the number decides the poison, a repeated run
    // sees the same bytes.
    const std::uint64_t call_number = machine.bdos_calls++;
    poison_registers(call_number, r, has_result, result);
    poison_stack(machine, call_number, r.sp);
    // Back to the caller, as the BDOS's RET would.
    r.pc = word_at(machine, r.sp);
    // The pop comes after the stack is poisoned, which needs SP still at the return address.
    r.sp = static_cast<std::uint16_t>(r.sp + 2);
    return true;
}

}  // namespace

std::uint16_t poison(std::uint64_t call_number, unsigned register_index)
{
    // SplitMix64 of the call and the register: no two alike in practice.
    std::uint64_t z = call_number * 0x9E3779B97F4A7C15ULL + register_index * 0xD1B54A32D192ED03ULL +
                      0x632BE59BD9B4E019ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::uint16_t>(z ^ (z >> 31));
}

const char* stop_name(Stop stop)
{
    switch (stop) {
        case Stop::halted:
            return "HALT";
        case Stop::warm_boot:
            return "jump to 0x0000";
        case Stop::input_used_up:
            return "console input used up";
        case Stop::unknown_bdos:
            return "unknown BDOS function";
        case Stop::step_limit:
            return "step limit";
        case Stop::bad_file_call:
            return "file call through an FCB that is not open";
    }
    return "?";
}

// Rounds up to whole records, so the reader meets no partial one: with records of 128 bytes, 200
// bytes become 256, the last 56 of them `fill`. No bytes give no records but the extra ones.
std::vector<std::uint8_t> as_records(const std::vector<std::uint8_t>& bytes, std::uint8_t fill,
                                     std::size_t extra_records)
{
    std::vector<std::uint8_t> records = bytes;
    const std::size_t whole = (bytes.size() + cpm_record_size - 1) / cpm_record_size;
    records.resize((whole + extra_records) * cpm_record_size, fill);
    return records;
}

// Programs read the jump's operand at `bdos_address_field` as the top of their memory. Nothing is
// placed at `bdos_base` itself, as calls are caught at the jump. It can be called again to move
// the base, but filling memory afterwards would wipe it out.
void install_bdos(Machine& machine, std::uint16_t bdos_base)
{
    machine.memory[warm_boot_address] = jp_opcode;
    machine.memory[warm_boot_address + 1] = static_cast<std::uint8_t>(bios_warm_boot & 0xFF);
    machine.memory[warm_boot_address + 2] = static_cast<std::uint8_t>(bios_warm_boot >> 8);
    machine.memory[bdos_call_address] = jp_opcode;
    machine.memory[bdos_address_field] = static_cast<std::uint8_t>(bdos_base & 0xFF);
    machine.memory[bdos_address_field + 1] = static_cast<std::uint8_t>(bdos_base >> 8);
}

RunResult run(Machine& machine, const Registers& start, std::uint64_t max_steps)
{
    RunResult result;
    Cpu cpu = make_cpu(machine);
    set_registers(cpu.get(), start);
    // Starts afresh with each run, while the T-states and the call counts go on adding up.
    machine.lowest_sp = start.sp;
    while (result.steps < max_steps) {
        // Looked at before the step, so the jumps in page zero are not executed.
        const std::uint16_t pc = z80ex_get_reg(cpu.get(), regPC);
        if (pc == warm_boot_address) {
            result.stop = Stop::warm_boot;
            break;
        }
        if (pc == bdos_call_address) {
            Registers r = get_registers(cpu.get());
            Stop stop = Stop::step_limit;
            if (!serve_bdos(machine, r, stop)) {
                result.stop = stop;
                break;
            }
            set_registers(cpu.get(), r);
            // A served call counts as a step, so a program that polls forever still meets the
            // limit, but it adds no T-states.
            ++result.steps;
            continue;
        }
        std::uint64_t spent = 0;
        // z80ex steps over an opcode prefix by itself and gives a type of 0 once an instruction is
        // complete. Going on until then keeps a prefixed instruction one step, with its whole time
        // booked to the address of its first byte.
        do {
            spent += static_cast<std::uint64_t>(z80ex_step(cpu.get()));
        } while (z80ex_last_op_type(cpu.get()) != 0);
        machine.t_states += spent;
        // Profiling is on when the caller has sized `t_states_at`; `runs_at` must then be as
        // large, as both are indexed by PC.
        if (!machine.t_states_at.empty()) {
            machine.t_states_at[pc] += spent;
            ++machine.runs_at[pc];
        }
        ++result.steps;
        const std::uint16_t sp = z80ex_get_reg(cpu.get(), regSP);
        if (sp < machine.lowest_sp) {
            machine.lowest_sp = sp;
        }
        // With no interrupts to wake it, a halted CPU would idle until the step limit.
        if (z80ex_doing_halt(cpu.get())) {
            result.stop = Stop::halted;
            break;
        }
    }
    result.registers = get_registers(cpu.get());
    return result;
}

RunResult call(Machine& machine, std::uint16_t address, Registers registers,
               std::uint16_t stack_top, std::uint64_t max_steps)
{
    // `stack_top` lies just above the return address: F000 puts it at EFFE, and a balanced return
    // leaves SP at F000 again. That return lands on the warm boot address, so it gives the same
    // stop as a jump there. The SP and PC in `registers` are replaced.
    const std::uint16_t sp = static_cast<std::uint16_t>(stack_top - 2);
    machine.memory[sp] = static_cast<std::uint8_t>(warm_boot_address & 0xFF);
    machine.memory[static_cast<std::uint16_t>(sp + 1)] =
        static_cast<std::uint8_t>(warm_boot_address >> 8);
    registers.sp = sp;
    registers.pc = address;
    return run(machine, registers, max_steps);
}

}  // namespace vorska::testing
