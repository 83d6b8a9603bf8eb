// Fuzz target: the relocation image writer on arbitrary pairs of images.
//
// Input: a mode byte, two bytes giving the low image's length (little-endian,
// cut to what is there), the low image, then the rest.  Even modes take the
// rest as the high image; odd modes make the high image from the low one,
// with the rest XORed over it and its length moved by (mode >> 1) - 64, so
// that most bytes agree as they do in real builds.
//
// Properties of the module made in memory: the sizes of a low image of that
// length; the header's magic, sizes and checksum; the low image as code from
// byte 10 on, then zeros; a bmap bit set exactly for the bytes that differ or
// lie past the high image's end; and the reader takes it as a sound unpacked
// module and lists exactly those marks.  Every input is also built from real files
// 1.bin and 2.bin, and the module file must equal the module made in memory;
// an image longer than the address space must be refused.  One mode in eight
// puts the same 65 520 bytes in front of both images, so that the fuzzed part
// straddles that limit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/make/module_file.h"
#include "fuzz_support.h"
#include "module/format.h"
#include "module/module_reader.h"
#include "module/relocation_image.h"

namespace {

using vorska::Bytes;
using vorska::fuzz::require;

constexpr const char* module_name = "image.dll";
constexpr std::size_t long_image_padding = 65520;
constexpr int length_bias = 64;

struct ImagePair {
    Bytes low;
    Bytes high;
};

ImagePair split_input(const std::uint8_t* data, std::size_t size)
{
    ImagePair pair;
    const std::uint8_t mode = data[0];
    const std::size_t body_size = size - 3;
    const std::uint8_t* body = data + 3;
    std::size_t low_length = vorska::get_le16(data + 1);
    low_length = low_length < body_size ? low_length : body_size;
    pair.low.assign(body, body + low_length);
    const std::span<const std::uint8_t> rest(body + low_length, body_size - low_length);
    if ((mode & 1) == 0) {
        pair.high.assign(rest.begin(), rest.end());
    } else {
        pair.high = pair.low;
        for (std::size_t i = 0; i < rest.size() && i < pair.high.size(); ++i) {
            pair.high[i] = static_cast<std::uint8_t>(pair.high[i] ^ rest[i]);
        }
        const long change = static_cast<long>(mode >> 1) - length_bias;
        const long wanted = static_cast<long>(pair.high.size()) + change;
        pair.high.resize(wanted < 0 ? 0 : static_cast<std::size_t>(wanted), 0x5A);
    }
    if ((mode & 14) == 14) {
        pair.low.insert(pair.low.begin(), long_image_padding, 0xC3);
        pair.high.insert(pair.high.begin(), long_image_padding, 0xC3);
    }
    return pair;
}

void check_module(const ImagePair& pair, const Bytes& module)
{
    const std::size_t length = pair.low.size();
    const vorska::ModuleSizes sizes = vorska::module_sizes(length);
    const std::size_t stored = sizes.file_size == 0 ? vorska::header_size : sizes.file_size;
    require(module.size() == stored, "module is file_size bytes long");
    require(vorska::has_module_magic(module.data()), "module starts with the magic");
    const vorska::ModuleHeader header = vorska::get_module_header(module.data());
    require(header.code_size == static_cast<std::uint16_t>(sizes.code_size), "code_size");
    require(header.bmap_size == static_cast<std::uint16_t>(sizes.bmap_size), "bmap_size");
    require(header.file_size == static_cast<std::uint16_t>(sizes.file_size), "file_size");
    require(sizes.code_size % vorska::page_size == 0 && sizes.code_size >= length &&
                sizes.code_size < length + vorska::page_size,
            "code_size is the length rounded up to pages");

    std::uint64_t sum = 0;
    for (std::size_t j = vorska::reserved_prefix_size; j < sizes.file_size; ++j) {
        sum += module[j];
    }
    require(header.checksum == static_cast<std::uint16_t>(sum), "checksum");

    const std::uint8_t* bmap = module.data() + sizes.code_size;
    for (std::size_t j = 0; j < sizes.code_size; ++j) {
        if (j >= vorska::header_size) {
            const std::uint8_t code = j < length ? pair.low[j] : 0;
            require(module[j] == code, "code is the low image, then zeros");
        }
        const bool differs = j < length && (j >= pair.high.size() || pair.low[j] != pair.high[j]);
        const bool marked = vorska::is_marked(bmap, j);
        require(marked == differs, "a byte is marked exactly when the images differ there");
    }

    const vorska::ModuleReading reading = vorska::read_module(module);
    require(!reading.error, "the reader takes the module");
    require(reading.form == vorska::ModuleForm::unpacked, "the reader sees the unpacked form");
    require(reading.unpacked == module, "the reader gives back the module");
    std::vector<std::size_t> offsets;
    require(vorska::relocated_offsets(reading.unpacked, offsets), "the reader lists the marks");
    std::size_t next = 0;
    for (std::size_t j = 0; j < length; ++j) {
        if (j >= pair.high.size() || pair.low[j] != pair.high[j]) {
            require(next < offsets.size() && offsets[next] == j, "the reader marks a difference");
            ++next;
        }
    }
    require(next == offsets.size(), "the reader marks nothing else");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vorska::fuzz::make_scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    const ImagePair pair = split_input(data, size);
    Bytes module;
    require(vorska::make_module_image(pair.low, pair.high, module), "module made in memory");
    if (pair.low.size() < vorska::page_size * 255) {  // sizes that fit the header fields
        check_module(pair, module);
    }

    const vorska::fuzz::InScratchDir in_scratch;
    vorska::fuzz::write_bytes_or_stop("low.bin", pair.low);
    vorska::fuzz::write_bytes_or_stop("high.bin", pair.high);
    const std::optional<long> file_size =
        vorska::build_relocation_image("low.bin", "high.bin", module_name, stdout);
    if (pair.low.size() > vorska::address_space_size) {
        require(!file_size.has_value(), "an image longer than the address space is refused");
        return 0;
    }
    require(file_size.has_value(), "module file written");
    require(
        static_cast<std::uint64_t>(*file_size) == vorska::module_sizes(pair.low.size()).file_size,
        "file size given back");
    require(vorska::fuzz::read_bytes(module_name) == module,
            "module file equals the module made in memory");
    return 0;
}
