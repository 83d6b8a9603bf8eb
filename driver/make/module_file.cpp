#include "driver/make/module_file.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "driver/common/file_io.h"
#include "module/format.h"
#include "module/relocation_image.h"
#include "module/zero_run_packer.h"
#include "system/file_read.h"

namespace vorska {
namespace {

constexpr const char* code_size_text = "Size of code is %4.4" PRIX64 " bytes\n";
constexpr const char* bmap_size_text = "Size of bmap is %4.4" PRIX64 " bytes\n";
constexpr const char* file_size_text = "Size of file is %" PRIu64 " bytes\n";
constexpr const char* packed_size_text = "Compressed size is %zu bytes\n";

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

std::optional<long> build_relocation_image(const char* low_path, const char* high_path,
                                           const char* module_path, std::FILE* out)
{
    // Only a regular file has a length: a directory opens, and on some file
    // systems its end lies at 2^63 - 1.
    std::error_code error;
    if (!std::filesystem::is_regular_file(low_path, error)) {
        return std::nullopt;
    }
    const FilePtr low_file(std::fopen(low_path, "rb"));
    if (!low_file) {
        return std::nullopt;
    }
    const FilePtr high_file(std::fopen(high_path, "rb"));
    if (!high_file) {
        return std::nullopt;
    }
    // No Z80 image is longer than the address space: a longer one is
    // refused before anything is written or allocated for it.
    const std::optional<std::uint64_t> length = file_length(low_file.get());
    if (!length || *length > address_space_size) {
        return std::nullopt;
    }
    // The module is written beside an earlier one, which stays as it was
    // until the new one is complete.
    OutputFile output;
    if (!open_output(module_path, output)) {
        return std::nullopt;
    }
    const ModuleSizes sizes = module_sizes(*length);
    std::fprintf(out, code_size_text, sizes.code_size);
    std::fprintf(out, bmap_size_text, sizes.bmap_size);
    std::fprintf(out, file_size_text, sizes.file_size);

    // The high image's bytes past the low image's length are never read.
    Bytes low;
    Bytes high;
    Bytes module;
    if (!read_at_most(low_file.get(), *length, low) || low.size() != *length ||
        !read_at_most(high_file.get(), *length, high) || !make_module_image(low, high, module) ||
        !write_bytes(output.stream, module.data(), module.size()) || !commit_output(output)) {
        return std::nullopt;
    }
    return static_cast<long>(sizes.file_size);
}

bool pack_zero_runs(const char* module_path, long file_size, std::FILE* out)
{
    if (file_size < 0) {
        return false;
    }
    const std::size_t size = stored_module_length(static_cast<std::uint64_t>(file_size));
    Bytes module;
    Bytes packed;
    const FilePtr in(std::fopen(module_path, "rb"));
    if (!in || !read_at_most(in.get(), size, module) || module.size() != size ||
        !pack_module_bytes(module.data(), module.size(), packed)) {
        return false;
    }
    // The packed form goes beside the unpacked one and takes its place once
    // complete: a failed write leaves the unpacked module whole.
    std::string failure;
    if (!write_output(module_path, packed.data(), packed.size(), failure)) {
        return false;
    }
    std::fprintf(out, packed_size_text, packed.size());
    return true;
}

}  // namespace vorska
