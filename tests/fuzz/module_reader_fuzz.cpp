// Fuzz target: the module reader on arbitrary bytes.
//
// Every input must end in a reading or a clean error, within the input's
// bounds (the input is handed over in a buffer of exactly its size).
//
// Properties of a reading without error: the unpacked module is
// code_size + bmap_size bytes (the 10 header bytes for the empty module),
// carries the file's magic, code_size, bmap_size and checksum, its unpacked
// file_size, and bytes from offset 16 on that sum to the checksum; read as
// unpacked, it is the file itself; packing it gives a canonical stream that
// reads back to the same module, and the very file when the file was a
// canonical packed one.  An error leaves the unpacked module empty unless
// the checksum alone is wrong.  Relocation never reads out of bounds, on the
// reading or on the raw bytes, and moves exactly the marked bytes.
//
// The reports of vorska-examine on every reading, under a name made of the
// input's first bytes (seldom UTF-8): the JSON one parses, carries the name
// as it is when it is ASCII, and never throws; the text report and the map
// start with the whole name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/examine/report.h"
#include "fuzz_support.h"
#include "module/format.h"
#include "module/module_reader.h"
#include "module/zero_run_packer.h"

namespace {

using vorska::Bytes;
using vorska::fuzz::require;

std::uint16_t sum_from_prefix(const Bytes& module)
{
    std::uint64_t sum = 0;
    for (std::size_t j = vorska::reserved_prefix_size; j < module.size(); ++j) {
        sum += module[j];
    }
    return static_cast<std::uint16_t>(sum);
}

void check_relocation(std::span<const std::uint8_t> module, std::uint8_t page)
{
    Bytes code;
    std::vector<std::size_t> offsets;
    const bool relocated = vorska::relocate_module(module, page, code);
    const bool listed = vorska::relocated_offsets(module, offsets);
    require(relocated == listed, "relocation and its offsets agree on the module's soundness");
    if (!relocated) {
        return;
    }
    const std::size_t code_size = vorska::get_module_header(module.data()).code_size;
    require(code.size() == code_size, "relocated code is code_size bytes");
    std::size_t next = 0;
    for (std::size_t j = 0; j < code_size; ++j) {
        const bool marked = next < offsets.size() && offsets[next] == j;
        next += marked ? 1 : 0;
        const bool moves = marked && j >= vorska::header_size;
        const auto expected = static_cast<std::uint8_t>(module[j] + (moves ? page : 0));
        require(code[j] == expected, "exactly the marked bytes after the header move");
    }
    require(next == offsets.size(), "offsets ascend and lie in the code");
}

void check_reading(std::span<const std::uint8_t> file, const vorska::ModuleReading& reading)
{
    const vorska::ModuleHeader& header = reading.header;
    const Bytes& module = reading.unpacked;
    const std::size_t unpacked_size = std::size_t{header.code_size} + header.bmap_size;
    require(module.size() == (unpacked_size == 0 ? vorska::header_size : unpacked_size),
            "unpacked module is code_size + bmap_size bytes");
    require(vorska::has_module_magic(module.data()), "unpacked module keeps the magic");
    const vorska::ModuleHeader stored = vorska::get_module_header(module.data());
    require(stored.code_size == header.code_size && stored.bmap_size == header.bmap_size &&
                stored.checksum == header.checksum,
            "unpacked module keeps the header fields");
    require(stored.file_size == static_cast<std::uint16_t>(unpacked_size),
            "unpacked module holds its unpacked file_size");
    require(sum_from_prefix(module) == header.checksum, "bytes from 16 on sum to the checksum");
    require(reading.computed_checksum == header.checksum, "computed checksum reported");
    if (reading.form == vorska::ModuleForm::unpacked) {
        require(std::equal(file.begin(), file.end(), module.begin(), module.end()),
                "an unpacked reading is the file itself");
    }
    if (unpacked_size == 0) {
        return;  // the empty module is not packed by the builder
    }

    Bytes packed;
    require(vorska::pack_module_bytes(module.data(), module.size(), packed), "repacked");
    require(vorska::fuzz::is_canonical_stream(packed), "repacked stream is canonical");
    const vorska::ModuleReading again = vorska::read_module(packed);
    require(!again.error, "the repacked module reads back");
    require(again.unpacked == module, "the repacked module reads back to the same module");
    if (reading.form == vorska::ModuleForm::packed && vorska::fuzz::is_canonical_stream(file)) {
        require(std::equal(file.begin(), file.end(), packed.begin(), packed.end()),
                "a canonical packed file is what packing gives");
    }
    check_relocation(module, static_cast<std::uint8_t>(file.size()));
}

constexpr std::size_t max_name_length = 48;

void check_reports(std::span<const std::uint8_t> file, const vorska::ModuleReading& reading)
{
    const std::string name(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                            file.size(), max_name_length)));
    const nlohmann::json json =
        nlohmann::json::parse(vorska::format_json(name, file, reading), nullptr, false);
    require(!json.is_discarded(), "the JSON report parses");
    require(json["file"].is_string(), "the JSON report names the file");
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    require(!ascii || json["file"] == name, "an ASCII name is written as it is");
    require(json["valid"] == !reading.error, "the JSON report tells validity");
    require(vorska::format_report(name, file, reading).rfind(name + ": ", 0) == 0,
            "the report starts with the whole name");
    require(vorska::format_map(name, reading, false).rfind(name + ": ", 0) == 0,
            "the map starts with the whole name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> file(data, size);
    const vorska::ModuleReading reading = vorska::read_module(file);
    if (!reading.error) {
        check_reading(file, reading);
    } else if (!reading.unpacked.empty()) {
        require(sum_from_prefix(reading.unpacked) != reading.header.checksum,
                "an error with a decoded module is a wrong checksum");
    }
    check_relocation(file, 0x81);
    check_reports(file, reading);
    return 0;
}
