// Fuzz target: the zero-run packer on arbitrary module contents.
//
// Input: a mode byte, then module bytes.  Even modes pack the bytes as they
// are.  Odd modes make a module of (mode >> 1) % 64 pages from them: the bytes
// from offset 10 on, cut or filled with zeros to code_size + bmap_size, under
// a header that gives those sizes and the checksum, so that long runs, runs across the border
// of code and bmap and runs up to the end all occur.
//
// Properties: the packed form decodes to the input, except bytes 2 and 3,
// which hold the packed length; the first 16 bytes are copied; the stream is
// canonical; for a module, the reader reads the packed form back to the
// very module; and packing the module file in place gives the same bytes as
// packing in memory.
#include <cstddef>
#include <cstdint>

#include "driver/make/module_file.h"
#include "fuzz_support.h"
#include "module/format.h"
#include "module/module_reader.h"
#include "module/relocation_image.h"
#include "module/zero_run_packer.h"

namespace {

using vorska::Bytes;
using vorska::fuzz::require;

constexpr const char* module_name = "packed.dll";
constexpr std::size_t max_pages = 64;

Bytes module_from_input(const std::uint8_t* data, std::size_t size)
{
    const std::uint8_t mode = data[0];
    Bytes module(data + 1, data + size);
    if ((mode & 1) == 0) {
        return module;
    }
    const std::size_t code_size = ((mode >> 1) % max_pages) * vorska::page_size;
    module.insert(module.begin(), vorska::header_size, 0);
    module.resize(vorska::stored_module_length(vorska::module_sizes(code_size).file_size), 0);
    std::uint64_t sum = 0;
    for (std::size_t j = vorska::reserved_prefix_size; j < module.size(); ++j) {
        sum += module[j];
    }
    vorska::put_module_header(module.data(), vorska::make_module_header(code_size, sum));
    return module;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vorska::fuzz::make_scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const Bytes module = module_from_input(data, size);
    Bytes packed;
    require(vorska::pack_module_bytes(module.data(), module.size(), packed), "packed in memory");

    const std::size_t prefix =
        module.size() < vorska::reserved_prefix_size ? module.size() : vorska::reserved_prefix_size;
    require(packed.size() >= prefix, "the prefix is kept");
    for (std::size_t i = 0; i < prefix; ++i) {
        const bool length_field =
            i == vorska::file_size_offset || i == vorska::file_size_offset + 1;
        require(length_field || packed[i] == module[i], "prefix copied as it stands");
    }
    if (packed.size() >= vorska::file_size_offset + 2) {
        require(vorska::get_le16(packed.data() + vorska::file_size_offset) ==
                    static_cast<std::uint16_t>(packed.size()),
                "bytes 2 and 3 hold the packed length");
    }
    require(vorska::fuzz::is_canonical_stream(packed), "stream is canonical");
    Bytes unpacked;
    require(vorska::fuzz::unpack_stream(packed, unpacked), "stream decodes");
    require(unpacked.size() == module.size(), "decodes to the unpacked length");
    for (std::size_t i = 0; i < module.size(); ++i) {
        const bool length_field =
            i == vorska::file_size_offset || i == vorska::file_size_offset + 1;
        require(length_field || unpacked[i] == module[i], "decodes to the module");
    }

    if ((data[0] & 1) != 0 && module.size() > vorska::header_size) {
        const vorska::ModuleReading reading = vorska::read_module(packed);
        require(!reading.error, "the packed module reads back");
        require(reading.unpacked == module, "the reader unpacks it to the module");
    }
    if ((data[0] & 1) != 0) {  // a module as a build leaves it: pack the file in place
        const vorska::fuzz::InScratchDir in_scratch;
        vorska::fuzz::write_bytes_or_stop(module_name, module);
        const long file_size = vorska::get_module_header(module.data()).file_size;
        require(vorska::pack_zero_runs(module_name, file_size, stdout), "module file packed");
        require(vorska::fuzz::read_bytes(module_name) == packed,
                "packed file equals the packed bytes");
    }
    return 0;
}
