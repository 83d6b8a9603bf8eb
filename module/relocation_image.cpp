#include "module/relocation_image.h"

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "module/word.h"

namespace vorska {
namespace {

constexpr std::size_t image_chunk = 64 * 1024;

// Sums and bmap bytes are taken eight bytes at a time where that helps.
constexpr std::uint64_t even_bytes = 0x00FF00FF00FF00FFULL;
constexpr std::uint64_t add_16_bit_lanes = 0x0001000100010001ULL;
// Moves bit 0 of byte k of a word to bit 63 - k.
constexpr std::uint64_t gather_bytes_msb_first = 0x8040201008040201ULL;
constexpr std::uint64_t all_bytes_marked = 0xFF;

std::uint64_t sum_bytes(const std::uint8_t* bytes, std::size_t size)
{
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + word_size <= size; i += word_size) {
        const std::uint64_t word = load_word(bytes + i);
        const std::uint64_t pairs = (word & even_bytes) + ((word >> 8) & even_bytes);
        sum += (pairs * add_16_bit_lanes) >> 48;
    }
    for (; i < size; ++i) {
        sum += bytes[i];
    }
    return sum;
}

// The bmap byte of the eight bytes of `low` and `high` that it covers: the
// bit of the first byte is 0x80.  Needs the bytes in memory order from the
// lowest bit of the word up, as a little-endian load gives them.
std::uint8_t bmap_byte_of_words(std::uint64_t low, std::uint64_t high)
{
    const std::uint64_t nonzero = nonzero_byte_marks(low ^ high);
    return static_cast<std::uint8_t>(((nonzero >> 7) * gather_bytes_msb_first) >> 56);
}

std::optional<std::uint64_t> file_length(std::FILE* file)
{
    if (std::fseek(file, 0, SEEK_END) != 0) {
        return std::nullopt;
    }
    const long end = std::ftell(file);
    if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(end);
}

}  // namespace

std::uint64_t mark_differences_and_sum(const std::uint8_t* low, std::size_t low_size,
                                       const std::uint8_t* high, std::size_t high_size,
                                       std::uint64_t first_index, std::uint8_t* bmap)
{
    const std::size_t compared = low_size < high_size ? low_size : high_size;
    std::size_t i = 0;
    const auto mark_byte = [&](std::size_t at) {
        const std::uint64_t index = first_index + at;
        bmap[index / bits_per_bmap_byte] |= bmap_bit(index);
    };
    if constexpr (std::endian::native == std::endian::little) {
        for (; i < compared && (first_index + i) % bits_per_bmap_byte != 0; ++i) {
            if (low[i] != high[i]) {
                mark_byte(i);
            }
        }
        for (; i + word_size <= compared; i += word_size) {
            bmap[(first_index + i) / bits_per_bmap_byte] |=
                bmap_byte_of_words(load_word(low + i), load_word(high + i));
        }
    }
    for (; i < compared; ++i) {
        if (low[i] != high[i]) {
            mark_byte(i);
        }
    }
    for (; i < low_size && (first_index + i) % bits_per_bmap_byte != 0; ++i) {
        mark_byte(i);
    }
    for (; i + bits_per_bmap_byte <= low_size; i += bits_per_bmap_byte) {
        bmap[(first_index + i) / bits_per_bmap_byte] |= all_bytes_marked;
    }
    for (; i < low_size; ++i) {
        mark_byte(i);
    }
    std::size_t unsummed = 0;
    if (first_index < reserved_prefix_size) {
        unsummed = static_cast<std::size_t>(reserved_prefix_size - first_index);
        unsummed = unsummed < low_size ? unsummed : low_size;
    }
    return sum_bytes(low + unsummed, low_size - unsummed);
}

ModuleHeader make_module_header(std::uint64_t length, std::uint64_t sum)
{
    const ModuleSizes sizes = module_sizes(length);
    ModuleHeader header;
    header.file_size = static_cast<std::uint16_t>(sizes.file_size);
    header.code_size = static_cast<std::uint16_t>(sizes.code_size);
    header.bmap_size = static_cast<std::uint16_t>(sizes.bmap_size);
    header.checksum = static_cast<std::uint16_t>(sum);
    return header;
}

bool make_module_image(std::span<const std::uint8_t> low, std::span<const std::uint8_t> high,
                       Bytes& module)
{
    const ModuleSizes sizes = module_sizes(low.size());
    module.clear();
    const std::size_t stored = stored_module_length(sizes.file_size);
    if (!try_resize(module, stored)) {
        return false;
    }
    std::uint8_t* bmap = module.data() + sizes.code_size;
    if (!low.empty()) {
        std::memcpy(module.data(), low.data(), low.size());
    }
    std::uint64_t sum =
        mark_differences_and_sum(low.data(), low.size(), high.data(), high.size(), 0, bmap);
    sum += sum_bytes(bmap, sizes.bmap_size);
    put_module_header(module.data(), make_module_header(low.size(), sum));
    return true;
}

bool write_module_header(std::FILE* module, const ModuleHeader& header)
{
    std::uint8_t bytes[header_size];
    put_module_header(bytes, header);
    return std::fseek(module, 0, SEEK_SET) == 0 && write_bytes(module, bytes, header_size);
}

std::optional<long> build_relocation_image(const char* low_path, const char* high_path,
                                           const char* module_path)
{
    // Only a regular file has a length: a directory opens, and on some file
    // systems its end lies at 2^63 - 1.
    std::error_code error;
    if (!std::filesystem::is_regular_file(low_path, error)) {
        return std::nullopt;
    }
    FilePtr low(std::fopen(low_path, "rb"));
    if (!low) {
        return std::nullopt;
    }
    FilePtr high(std::fopen(high_path, "rb"));
    if (!high) {
        return std::nullopt;
    }
    // The module is written beside an earlier one, which stays as it was
    // until the new one is complete.
    OutputFile module;
    if (!open_output(module_path, module)) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> length = file_length(low.get());
    if (!length) {
        return std::nullopt;
    }
    const ModuleSizes sizes = module_sizes(*length);
    std::printf("Size of code is %4.4" PRIX64 " bytes\n", sizes.code_size);
    std::printf("Size of bmap is %4.4" PRIX64 " bytes\n", sizes.bmap_size);
    std::printf("Size of file is %" PRIu64 " bytes\n", sizes.file_size);

    // The chunks need no zeros: every byte used is read first.
    const std::size_t chunk =
        static_cast<std::size_t>(*length < image_chunk ? (*length > 0 ? *length : 1) : image_chunk);
    Bytes bmap;
    const std::unique_ptr<std::uint8_t[]> low_chunk(new (std::nothrow) std::uint8_t[chunk]);
    const std::unique_ptr<std::uint8_t[]> high_chunk(new (std::nothrow) std::uint8_t[chunk]);
    if (!try_resize(bmap, sizes.bmap_size) || !low_chunk || !high_chunk) {
        return std::nullopt;
    }
    std::uint64_t sum = 0;
    std::uint64_t done = 0;
    while (done < *length) {
        const std::size_t want =
            static_cast<std::size_t>(*length - done < chunk ? *length - done : chunk);
        const std::size_t got_low = std::fread(low_chunk.get(), 1, want, low.get());
        if (got_low != want) {
            return std::nullopt;  // the low image shrank or can't be read
        }
        const std::size_t got_high = std::fread(high_chunk.get(), 1, want, high.get());
        if (got_high != want && std::ferror(high.get()) != 0) {
            return std::nullopt;  // an error, not the end of a shorter high image
        }
        sum += mark_differences_and_sum(low_chunk.get(), got_low, high_chunk.get(), got_high, done,
                                        bmap.data());
        if (!write_bytes(module.stream, low_chunk.get(), got_low)) {
            return std::nullopt;
        }
        done += got_low;
    }
    low.reset();
    high.reset();

    static constexpr std::uint8_t zero_page[page_size] = {};
    for (std::uint64_t fill = sizes.code_size - *length; fill > 0;) {
        const std::size_t now = static_cast<std::size_t>(fill < page_size ? fill : page_size);
        if (!write_bytes(module.stream, zero_page, now)) {
            return std::nullopt;
        }
        fill -= now;
    }
    sum += sum_bytes(bmap.data(), bmap.size());
    if (!write_bytes(module.stream, bmap.data(), bmap.size()) ||
        !write_module_header(module.stream, make_module_header(*length, sum)) ||
        !commit_output(module)) {
        return std::nullopt;
    }
    return static_cast<long>(sizes.file_size);
}

}  // namespace vorska
