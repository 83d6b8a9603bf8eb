/*
 * Sets up a Z80 test machine holding an assembled file layer image, runs one of its routines and
 * hands back the machine with the memory as it was just before. Both call functions build the
 * machine through machine_with_layer, which takes the image from a cache that file_layer fills on
 * first use of an origin; the symbols kept beside it give the address to call. Separately from any
 * machine, file_needs works out from a module's bytes how much memory its loading takes, so tests
 * can compare the layer's choice of page with an independent figure.
 */
#include "z80/file_layer_fixture.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "driver/common/symbols.h"
#include "module/format.h"

namespace vorska::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t file_step_limit = 5'000'000;
constexpr std::uint16_t text_address = 0x4000;

// The symbols of the symbol table the assembler left at `path`.
std::map<std::string, std::uint16_t> read_symbols(const fs::path& path)
{
    std::map<std::string, std::uint16_t> symbols;
    for (const auto& [name, value] : parse_symbol_table(read_text(path))) {
        symbols[name] = static_cast<std::uint16_t>(value);
    }
    return symbols;
}

// The fill covers all of memory, so it has to come before the image is copied in.
std::unique_ptr<Machine> machine_with_layer(std::uint16_t origin, std::uint8_t fill)
{
    auto machine = std::make_unique<Machine>();
    machine->memory.fill(fill);
    install_bdos(*machine, 0xF000);
    const Bytes& image = file_layer(origin).image;
    std::copy(image.begin(), image.end(), machine->memory.begin() + origin);
    return machine;
}

}  // namespace

const FileLayer& file_layer(std::uint16_t origin)
{
    // The lock guards the lookup and the loading. The reference returned outlives it, because a
    // std::map leaves its elements in place when others are added.
    static std::mutex lock;
    static std::map<std::uint16_t, FileLayer> layers;
    const std::lock_guard<std::mutex> guard(lock);
    FileLayer& layer = layers[origin];
    if (layer.image.empty()) {
        char name[32];
        // Origin 0x0800 gives file_at_0800, the stem of both the .bin and the .sym file.
        std::snprintf(name, sizeof name, "file_at_%04X", origin);
        const fs::path base = fs::path(VORSKA_LOADER_DIR) / name;
        layer.image = read_file(base.string() + ".bin");
        layer.symbols = read_symbols(base.string() + ".sym");
        if (layer.image.empty() || layer.symbols.empty()) {
            throw std::runtime_error(std::string("no file layer image ") + name);
        }
    }
    return layer;
}

std::string fcb_name(const std::string& name, const std::string& type)
{
    // resize pads a short name with blanks and cuts a long one: MODULE and DLL become "MODULE
    // DLL".
    std::string padded = name;
    padded.resize(8, ' ');
    std::string padded_type = type;
    padded_type.resize(3, ' ');
    return padded + padded_type;
}

FileCall call_file_layer(const std::vector<DiskFile>& files, std::uint8_t drive,
                         const std::string& name, FileEntry entry, unsigned page, unsigned limit,
                         std::uint8_t fill, bool profile, std::uint8_t fcb_fill)
{
    FileCall run;
    // Page 0x40 with limit 0x60 gives 0x4000 up to 0x6000. Limit 0 stands for the top of memory,
    // and a limit at or below the page leaves an empty region.
    const std::size_t low = page * page_size;
    const std::size_t high = limit == 0 ? address_space_size : limit * page_size;
    const std::size_t region = high > low ? high - low : 0;
    for (const std::uint16_t origin : file_layer_origins) {
        // The block kept clear starts at the FCB, so it takes in the stack growing down from the
        // origin as well as the image.
        const std::size_t below = origin - file_fcb_below_origin;
        if (!overlaps(below, file_layer(origin).image.size() + file_fcb_below_origin, low,
                      region)) {
            run.origin = origin;
            break;
        }
    }
    // No origin in the list is 0, so 0 still means that none fitted.
    if (run.origin == 0) {
        throw std::runtime_error("no room for the file layer");
    }
    run.machine = machine_with_layer(run.origin, fill);
    Machine& machine = *run.machine;
    machine.files = files;
    if (profile) {
        machine.t_states_at.assign(address_space_size, 0);
        machine.runs_at.assign(address_space_size, 0);
    }
    run.fcb = static_cast<std::uint16_t>(run.origin - file_fcb_below_origin);
    machine.memory[run.fcb] = drive;
    for (std::size_t j = 0; j < fcb_name_size; ++j) {
        // at() throws if the name is shorter than the FCB's name field.
        machine.memory[run.fcb + 1 + j] = static_cast<std::uint8_t>(name.at(j));
    }
    for (std::size_t j = 1 + fcb_name_size; j < fcb_size; ++j) {
        machine.memory[run.fcb + j] = fcb_fill;
    }
    // Taken after the FCB is filled in, so that a comparison shows only what the call itself
    // changed.
    run.before.assign(machine.memory.begin(), machine.memory.end());
    Registers registers;
    // A and B are the high bytes of their pairs; a limit of 0x100 would be cut to 0 here.
    registers.af = static_cast<std::uint16_t>(page << 8);
    registers.bc = static_cast<std::uint16_t>(limit << 8);
    registers.de = run.fcb;
    const auto& symbols = file_layer(run.origin).symbols;
    const std::uint16_t address =
        symbols.at(entry == FileEntry::at ? "vorska_file_at" : "vorska_file_below");
    run.entry_sp = static_cast<std::uint16_t>(run.origin - 2);
    run.result = call(machine, address, registers, run.origin, file_step_limit);
    return run;
}

FileCall call_file_routine(const std::string& symbol, Registers registers, const Bytes& text,
                           std::uint16_t origin, std::uint8_t fill)
{
    FileCall run;
    run.origin = origin;
    run.machine = machine_with_layer(origin, fill);
    Machine& machine = *run.machine;
    std::copy(text.begin(), text.end(), machine.memory.begin() + text_address);
    run.fcb = static_cast<std::uint16_t>(origin - file_fcb_below_origin);
    run.before.assign(machine.memory.begin(), machine.memory.end());
    run.entry_sp = static_cast<std::uint16_t>(origin - 2);
    run.result =
        call(machine, file_layer(origin).symbols.at(symbol), registers, origin, file_step_limit);
    return run;
}

// Replays the packed stream by token lengths alone, without unpacking it. Equal file and unpacked
// sizes mean a module stored unpacked, whose margin stays 0.
FileNeeds file_needs(const Bytes& file)
{
    const ModuleHeader header = get_module_header(file.data());
    const std::size_t unpacked = std::size_t{header.code_size} + header.bmap_size;
    FileNeeds needs;
    needs.records =
        unpacked == 0 ? 1 : (std::size_t{header.file_size} + cpm_record_size - 1) / cpm_record_size;
    if (unpacked != 0 && header.file_size != unpacked) {
        // D - K after each token, its largest value and its value at the end.
        long made = 0;
        long read = 0;
        long nearest = 0;
        for (std::size_t at = reserved_prefix_size;
             at < header.file_size && made < long(unpacked - reserved_prefix_size);) {
            if (file[at] == run_pair_mark) {
                const unsigned n = file[at + 1];
                made += n == 0 ? long(max_run_length) : long(n);
                read += 2;
                at += 2;
            } else {
                ++made;
                ++read;
                ++at;
            }
            nearest = std::max(nearest, made - read);
        }
        needs.margin = static_cast<std::size_t>(nearest - (made - read));
    }
    // Read, the file ends this far below the limit, in its last record.
    const std::size_t padding =
        (cpm_record_size - header.file_size % cpm_record_size) % cpm_record_size;
    auto pages_of = [](std::size_t bytes) { return (bytes + page_size - 1) / page_size; };
    if (unpacked == 0) {
        needs.pages = needs.pages_as_read = 1;
        return needs;
    }
    needs.pages_as_read = pages_of(unpacked + needs.margin + padding);
    // Whole records are read before the file is moved up, so the pages must hold them too, even
    // where the unpacked module is smaller.
    needs.pages =
        std::max(pages_of(unpacked + needs.margin), pages_of(needs.records * cpm_record_size));
    return needs;
}

}  // namespace vorska::testing
