#include "module/relocation_image.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace vorska {
namespace {

constexpr std::size_t image_chunk = 64 * 1024;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::uint64_t sum_bytes(const std::uint8_t* bytes, std::size_t size)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) {
        sum += bytes[i];
    }
    return sum;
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

std::uint64_t mark_differences(const std::uint8_t* low, std::size_t low_size,
                               const std::uint8_t* high, std::size_t high_size,
                               std::uint64_t first_index, std::uint8_t* bmap)
{
    const std::size_t compared = low_size < high_size ? low_size : high_size;
    for (std::size_t i = 0; i < compared; ++i) {
        if (low[i] != high[i]) {
            const std::uint64_t index = first_index + i;
            bmap[index / bits_per_bmap_byte] |= bmap_bit(index);
        }
    }
    for (std::size_t i = compared; i < low_size; ++i) {
        const std::uint64_t index = first_index + i;
        bmap[index / bits_per_bmap_byte] |= bmap_bit(index);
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
    const std::size_t stored = sizes.file_size == 0 ? header_size : sizes.file_size;
    if (!try_resize(module, stored)) {
        return false;
    }
    std::uint8_t* bmap = module.data() + sizes.code_size;
    if (!low.empty()) {
        std::memcpy(module.data(), low.data(), low.size());
    }
    std::uint64_t sum = mark_differences(low.data(), low.size(), high.data(), high.size(), 0, bmap);
    sum += sum_bytes(bmap, sizes.bmap_size);
    put_module_header(module.data(), make_module_header(low.size(), sum));
    return true;
}

bool write_module_header(const char* module_path, const ModuleHeader& header)
{
    std::FILE* file = std::fopen(module_path, "r+b");
    if (file == nullptr) {
        return false;
    }
    std::uint8_t bytes[header_size];
    put_module_header(bytes, header);
    const bool written = write_bytes(file, bytes, header_size);
    return close_checked(file) && written;
}

std::optional<long> build_relocation_image(const char* module_path)
{
    // Only a regular file has a length: a directory opens, and on some file
    // systems its end lies at 2^63 - 1.
    std::error_code error;
    if (!std::filesystem::is_regular_file(low_image_path, error)) {
        return std::nullopt;
    }
    FilePtr low(std::fopen(low_image_path, "rb"));
    if (!low) {
        return std::nullopt;
    }
    FilePtr high(std::fopen(high_image_path, "rb"));
    if (!high) {
        return std::nullopt;
    }
    FilePtr module(std::fopen(module_path, "wb"));
    if (!module) {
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

    Bytes bmap;
    Bytes low_chunk;
    Bytes high_chunk;
    if (!try_resize(bmap, sizes.bmap_size) || !try_resize(low_chunk, image_chunk) ||
        !try_resize(high_chunk, image_chunk)) {
        return std::nullopt;
    }
    std::uint64_t sum = 0;
    std::uint64_t done = 0;
    while (done < *length) {
        const std::size_t want = static_cast<std::size_t>(
            *length - done < image_chunk ? *length - done : image_chunk);
        const std::size_t got_low = std::fread(low_chunk.data(), 1, want, low.get());
        if (got_low != want) {
            return std::nullopt;  // the low image shrank or can't be read
        }
        const std::size_t got_high = std::fread(high_chunk.data(), 1, want, high.get());
        if (got_high != want && std::ferror(high.get()) != 0) {
            return std::nullopt;  // an error, not the end of a shorter high image
        }
        sum += mark_differences(low_chunk.data(), got_low, high_chunk.data(), got_high, done,
                                bmap.data());
        if (!write_bytes(module.get(), low_chunk.data(), got_low)) {
            return std::nullopt;
        }
        done += got_low;
    }
    low.reset();
    high.reset();

    std::memset(low_chunk.data(), 0, image_chunk);
    for (std::uint64_t fill = sizes.code_size - *length; fill > 0;) {
        const std::size_t now = static_cast<std::size_t>(fill < image_chunk ? fill : image_chunk);
        if (!write_bytes(module.get(), low_chunk.data(), now)) {
            return std::nullopt;
        }
        fill -= now;
    }
    sum += sum_bytes(bmap.data(), bmap.size());
    const bool bmap_written = write_bytes(module.get(), bmap.data(), bmap.size());
    if (!close_checked(module.release()) || !bmap_written) {
        return std::nullopt;
    }
    if (!write_module_header(module_path, make_module_header(*length, sum))) {
        return std::nullopt;
    }
    return static_cast<long>(sizes.file_size);
}

}  // namespace vorska
