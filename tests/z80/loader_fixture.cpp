/*
 * Builds what a load test needs, runs it on the emulated machine and hands back the final state
 * for checking. Example sources are assembled at two origins, combined into a module image and
 * packed; the results stay in function-level caches behind mutexes, so a test process builds just
 * the examples it asks for. A load picks a loader origin, finds room for the file, fills memory,
 * snapshots it and then calls the routine. The snapshot and the entry stack pointer travel with
 * the result, so tests can tell permitted writes from stray ones.
 */
#include "z80/loader_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "module/format.h"
#include "module/relocation_image.h"
#include "module/zero_run_packer.h"

namespace vorska::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t address_space = 0x10000;
constexpr unsigned high_page = 1;

ExampleModule build_example(const fs::path& source_path)
{
    ExampleModule example;
    example.name = source_path.stem().string();
    example.source = read_text(source_path);
    example.image = assemble_at_page(example.source, 0);
    const Bytes high = assemble_at_page(example.source, high_page);
    // Order matters here: the short circuit ensures that packing reads `unpacked` only after it
    // has been filled.
    if (example.image.empty() || high.empty() ||
        !make_module_image(example.image, high, example.unpacked) ||
        !pack_module_bytes(example.unpacked.data(), example.unpacked.size(), example.packed)) {
        throw std::runtime_error("can't build the module of " + source_path.string());
    }
    return example;
}

}  // namespace

const Bytes& loader_image(std::uint16_t origin)
{
    static std::mutex lock;
    static std::map<std::uint16_t, Bytes> images;
    const std::lock_guard<std::mutex> guard(lock);
    // An empty entry means not read yet, so a failed read is tried again on the next call. Map
    // nodes don't move, so returned references survive later insertions.
    Bytes& image = images[origin];
    if (image.empty()) {
        char name[32];
        std::snprintf(name, sizeof name, "at_%04X.bin", origin);
        image = read_file(fs::path(VORSKA_LOADER_DIR) / name);
        if (image.empty()) {
            throw std::runtime_error(std::string("no loader image ") + name);
        }
    }
    return image;
}

std::vector<std::string> example_names()
{
    std::vector<std::string> names;
    for (const fs::path& source : example_sources()) {
        names.push_back(source.stem().string());
    }
    return names;
}

const std::vector<ExampleModule>& example_modules()
{
    static const std::vector<ExampleModule> modules = [] {
        std::vector<ExampleModule> built;
        for (const std::string& name : example_names()) {
            built.push_back(example_module(name));
        }
        return built;
    }();
    return modules;
}

const ExampleModule& example_module(const std::string& name)
{
    static std::mutex lock;
    static std::map<std::string, ExampleModule> built;
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = built.find(name);
    if (found != built.end()) {
        return found->second;
    }
    for (const fs::path& source : example_sources()) {
        if (source.stem() == name) {
            // The build finishes before anything is inserted, so one that throws leaves no entry
            // behind. The lock is held throughout, which keeps two threads from building the same
            // example twice.
            return built.emplace(name, build_example(source)).first->second;
        }
    }
    throw std::runtime_error("no example " + name);
}

Bytes example_image_at(const ExampleModule& example, unsigned page)
{
    return assemble_at_page(example.source, page);
}

// Pages come out in ascending order, so callers can take the ends as lowest and highest. For 0x120
// bytes page 0xFE fits, ending at 0xFF20, but page 0xFF would end at 0x10020.
std::vector<unsigned> fitting_pages(std::size_t unpacked_size)
{
    std::vector<unsigned> pages;
    for (unsigned page = 0; page < 256; ++page) {
        if (page * page_size + unpacked_size <= address_space) {
            pages.push_back(page);
        }
    }
    return pages;
}

Registers kept_registers()
{
    Registers r;
    r.iy = 0x5C3A;
    r.af2 = 0x1357;
    r.bc2 = 0x2468;
    r.de2 = 0x369C;
    r.hl2 = 0x2758;
    r.iff1 = r.iff2 = true;
    return r;
}

Load load_module(const Bytes& file, unsigned page, std::size_t reserve, long file_address,
                 std::uint8_t fill, bool profile)
{
    Load load;
    const std::size_t destination = page * page_size;
    // The first origin whose code and stack room miss the destination wins. With 0x1000 bytes
    // reserved at page 0x40, the block starting at 0x3FEE collides, so 0xC000 is taken. Origin 0
    // stays as the sign that neither was free.
    for (const std::uint16_t origin : loader_origins) {
        const std::size_t low = origin - loader_stack_room;
        if (!overlaps(low, loader_image(origin).size() + loader_stack_room, destination, reserve)) {
            load.loader_origin = origin;
            break;
        }
    }
    if (load.loader_origin == 0) {
        throw std::runtime_error("no room for the loader");
    }
    const Bytes& loader = loader_image(load.loader_origin);
    const std::size_t loader_low = load.loader_origin - loader_stack_room;
    const std::size_t loader_size = loader.size() + loader_stack_room;
    // Only a negative address starts the search; a given one is used unchecked, which lets a test
    // put the file on its own destination.
    if (file_address < 0) {
        for (std::size_t at = 0; at + file.size() <= address_space; at += page_size) {
            if (!overlaps(at, file.size(), destination, reserve) &&
                !overlaps(at, file.size(), loader_low, loader_size)) {
                file_address = static_cast<long>(at);
                break;
            }
        }
        if (file_address < 0) {
            throw std::runtime_error("no room for the file");
        }
    }
    load.file_address = static_cast<std::uint16_t>(file_address);
    load.machine = std::make_unique<Machine>();
    Machine& machine = *load.machine;
    machine.memory.fill(fill);
    if (profile) {
        machine.t_states_at.assign(address_space, 0);
        machine.runs_at.assign(address_space, 0);
    }
    for (std::size_t j = 0; j < file.size(); ++j) {
        machine.memory[(load.file_address + j) % address_space] = file[j];
    }
    std::copy(loader.begin(), loader.end(), machine.memory.begin() + load.loader_origin);
    // Taken after file and loader are in place, so later differences come from the run alone.
    load.before.assign(machine.memory.begin(), machine.memory.end());
    Registers registers = kept_registers();
    registers.hl = load.file_address;
    // The page goes in A, with all flags clear.
    registers.af = static_cast<std::uint16_t>(page << 8);
    // The stack starts at the loader's origin and the return address takes two bytes: 0x3FFE for
    // origin 0x4000.
    load.entry_sp = static_cast<std::uint16_t>(load.loader_origin - 2);
    load.result = call(machine, load.loader_origin, registers, load.loader_origin, load_step_limit);
    return load;
}

// Carry is bit 0 of F, the low byte of AF. An AF of 0x0301 thus reads as carry set and error code
// 3.
bool carry_of(const Load& load)
{
    return (load.result.registers.af & 0x01) != 0;
}

std::uint8_t a_of(const Load& load)
{
    return static_cast<std::uint8_t>(load.result.registers.af >> 8);
}

CpmProgramRun run_cpm_program(const Bytes& program, std::uint16_t top, const std::string& input,
                              std::size_t polls_before_key, std::uint8_t fill)
{
    // Instructions a program may take: far more than any example needs.
    constexpr std::uint64_t program_step_limit = 20'000'000;
    CpmProgramRun run;
    run.machine = std::make_unique<Machine>();
    Machine& machine = *run.machine;
    machine.memory.fill(fill);
    // Must follow the fill, which would otherwise overwrite what this installs.
    install_bdos(machine, top);
    machine.input = input;
    machine.polls_before_key = polls_before_key;
    EXPECT_LE(cpm_program_origin + program.size(), top);
    std::copy(program.begin(), program.end(), machine.memory.begin() + cpm_program_origin);
    run.stop = call(machine, cpm_program_origin, Registers{}, top, program_step_limit).stop;
    run.output = machine.output;
    return run;
}

// Changes the header field alone, in a copy; the byte count stays, so a test can make the two
// disagree.
Bytes with_file_size(Bytes file, std::size_t file_size)
{
    put_le16(file.data() + file_size_offset, file_size);
    return file;
}

}  // namespace vorska::testing
