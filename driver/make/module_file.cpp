/*
 * Combines the low and high image in memory into the module, writes it beside the module file and
 * puts it in place by a rename, so an earlier module survives a failed write. A build can write
 * the unpacked and the packed form from the same bytes in memory and then place just one of them.
 * The other route places the unpacked module first and reads it back from disk to pack it.
 * Failures come back as text that names the file.
 */
#include "driver/make/module_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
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

// At least four hex digits, padded with zeros: 256 prints as 0100.
constexpr const char* code_size_text = "Size of code is %4.4" PRIX64 " bytes\n";
constexpr const char* bmap_size_text = "Size of bmap is %4.4" PRIX64 " bytes\n";
constexpr const char* file_size_text = "Size of file is %" PRIu64 " bytes\n";
constexpr const char* packed_size_text = "Compressed size is %zu bytes\n";

// Seeks to the end for the length and back to the start, so that the read that follows begins with
// the first byte.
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

// "PATH: STEP: the reason errno gives".
std::string failed_step(const char* path, const char* step, int error)
{
    // The errno value arrives as a copy, so allocations made while the text is built can't change
    // it before strerror reads it.
    return std::string(path) + ": " + step + ": " + std::strerror(error);
}

// The packed form of the unpacked module `module` of the file `module_path`
// in `packed`; false with "FILE: why" in `failure` when memory can't be had.
bool packed_form(const char* module_path, const Bytes& module, Bytes& packed, std::string& failure)
{
    if (!pack_module_bytes(module.data(), module.size(), packed)) {
        failure = std::string(module_path) + ": out of memory";
        return false;
    }
    return true;
}

}  // namespace

bool write_module_beside(const char* low_path, const char* high_path, const char* module_path,
                         std::FILE* out, WrittenModule& written, std::string& failure,
                         HeaderCover& cover)
{
    // Only a regular file has a length: a directory opens, and on some file
    // systems its end lies at 2^63 - 1.
    std::error_code error;
    const std::filesystem::file_status low_status = std::filesystem::status(low_path, error);
    // std::filesystem reports through its error argument and not through errno, so the reason is
    // named here: an image that was not made gives "cannot open: No such file or directory".
    if (!std::filesystem::exists(low_status)) {
        failure = failed_step(low_path, "cannot open", ENOENT);
        return false;
    }
    if (!std::filesystem::is_regular_file(low_status)) {
        failure = std::string(low_path) + ": the image is no regular file";
        return false;
    }
    const FilePtr low_file(std::fopen(low_path, "rb"));
    if (!low_file) {
        failure = failed_step(low_path, "cannot open", errno);
        return false;
    }
    const FilePtr high_file(std::fopen(high_path, "rb"));
    if (!high_file) {
        failure = failed_step(high_path, "cannot open", errno);
        return false;
    }
    // No Z80 image is longer than the address space: a longer one is
    // refused before anything is written or allocated for it.
    const std::optional<std::uint64_t> length = file_length(low_file.get());
    if (!length) {
        failure = failed_step(low_path, "cannot read", errno);
        return false;
    }
    // A length of exactly address_space_size still passes.
    if (*length > address_space_size) {
        failure = std::string(low_path) + ": " + std::to_string(*length) +
                  " bytes, longer than the " + std::to_string(address_space_size) +
                  " bytes of the Z80's address space";
        return false;
    }
    // The module is written beside an earlier one, which stays as it was
    // until the new one is complete.
    OutputFile& output = written.file;
    if (!open_output(module_path, output)) {
        failure = std::string(module_path) + ": " + output.failure;
        return false;
    }
    // The sizes follow from the low image's length alone: 20 bytes give 0100, 0020 and 288. They
    // are printed before the images are read, so a later failure leaves the three lines on out.
    const ModuleSizes sizes = module_sizes(*length);
    std::fprintf(out, code_size_text, sizes.code_size);
    std::fprintf(out, bmap_size_text, sizes.bmap_size);
    std::fprintf(out, file_size_text, sizes.file_size);

    // The high image's bytes past the low image's length are never read.
    Bytes low;
    Bytes high;
    Bytes& module = written.bytes;
    // A file that merely ends early sets no errno. Clearing it first lets that case be reported as
    // EIO instead of with a stale reason.
    errno = 0;
    if (!read_at_most(low_file.get(), *length, low) || low.size() != *length) {
        failure = failed_step(low_path, "cannot read", errno != 0 ? errno : EIO);
        return false;
    }
    if (!read_at_most(high_file.get(), *length, high)) {
        failure = failed_step(high_path, "cannot read", errno != 0 ? errno : EIO);
        return false;
    }
    // Taken from the images as assembled, since the module does not keep the program bytes its
    // header lies over.
    cover = header_cover(low, high);
    if (!make_module_image(low, high, module)) {
        failure = std::string(module_path) + ": out of memory";
        return false;
    }
    // finish_output runs only after a complete write; the file may be placed only when both
    // succeed.
    if (!write_bytes(output.stream, module.data(), module.size()) || !finish_output(output)) {
        failure = std::string(module_path) + ": " +
                  (output.failure.empty() ? "cannot write" : output.failure);
        discard_output(output);
        return false;
    }
    // The length check above keeps this within a long: 65536 bytes of code and 8192 of bmap make
    // 73728.
    written.file_size = static_cast<long>(sizes.file_size);
    return true;
}

bool write_packed_beside(const char* module_path, const WrittenModule& written,
                         PackedModule& packed, std::string& failure)
{
    Bytes bytes;
    // Packs the bytes kept in memory, not the file, so written must come from a
    // write_module_beside that succeeded.
    if (!packed_form(module_path, written.bytes, bytes, failure)) {
        return false;
    }
    // Beside the unpacked form, which stays whole until one of them takes
    // the module's place.
    OutputFile& output = packed.file;
    if (!open_output_beside(written.file, output)) {
        failure = std::string(module_path) + ": " + output.failure;
        return false;
    }
    if (!write_bytes(output.stream, bytes.data(), bytes.size())) {
        // The text is made before discard_output, whose own calls could change errno.
        failure = failed_step(module_path, "cannot write", errno);
        discard_output(output);
        return false;
    }
    if (!finish_output(output)) {
        failure = std::string(module_path) + ": " + output.failure;
        return false;
    }
    packed.size = bytes.size();
    return true;
}

bool place_module(const char* module_path, OutputFile& file, std::string& failure)
{
    if (!place_output(file)) {
        failure = std::string(module_path) + ": " + file.failure;
        return false;
    }
    return true;
}

void print_packed_size(std::FILE* out, const PackedModule& packed)
{
    // Kept apart from write_packed_beside, so that run_build can print the line after the module
    // is in place.
    std::fprintf(out, packed_size_text, packed.size);
}

namespace {

// pack_zero_runs with the reason of a failure always given.
bool pack_module_file(const char* module_path, long file_size, std::FILE* out, std::string& failure)
{
    // A negative size would turn into a huge one in the cast to an unsigned type below.
    if (file_size < 0) {
        failure = std::string(module_path) + ": no file size to pack";
        return false;
    }
    const std::size_t size = stored_module_length(static_cast<std::uint64_t>(file_size));
    Bytes module;
    Bytes packed;
    const FilePtr in(std::fopen(module_path, "rb"));
    if (!in) {
        failure = failed_step(module_path, "cannot open", errno);
        return false;
    }
    errno = 0;
    if (!read_at_most(in.get(), size, module)) {
        failure = failed_step(module_path, "cannot read", errno != 0 ? errno : EIO);
        return false;
    }
    // read_at_most can succeed with fewer bytes than asked for, so a file shorter than expected is
    // caught here.
    if (module.size() != size) {
        failure = std::string(module_path) + ": " + std::to_string(module.size()) +
                  " bytes, not the " + std::to_string(size) + " just written";
        return false;
    }
    if (!packed_form(module_path, module, packed, failure)) {
        return false;
    }
    // The packed form goes beside the unpacked one and takes its place once
    // complete: a failed write leaves the unpacked module whole.
    std::string written;
    // Here written receives the reason of a failure, not data.
    if (!write_output(module_path, packed.data(), packed.size(), written)) {
        failure = std::string(module_path) + ": " + written;
        return false;
    }
    std::fprintf(out, packed_size_text, packed.size());
    return true;
}

}  // namespace

std::optional<long> build_relocation_image(const char* low_path, const char* high_path,
                                           const char* module_path, std::FILE* out,
                                           std::string* failure, HeaderCover* cover)
{
    std::string why;
    HeaderCover covered;
    WrittenModule written;
    // place_module is skipped when the new file could not be written whole, and why then keeps the
    // first reason.
    const bool placed =
        write_module_beside(low_path, high_path, module_path, out, written, why, covered) &&
        place_module(module_path, written.file, why);
    if (!placed && failure != nullptr) {
        *failure = why;
    }
    // Filled in on failure too; if the images were not read by then, it holds just the defaults of
    // HeaderCover.
    if (cover != nullptr) {
        *cover = covered;
    }
    return placed ? std::optional<long>(written.file_size) : std::nullopt;
}

// Expects the unpacked module already in place, with the file_size that build_relocation_image
// gave for it.
bool pack_zero_runs(const char* module_path, long file_size, std::FILE* out, std::string* failure)
{
    std::string why;
    const bool packed = pack_module_file(module_path, file_size, out, why);
    if (!packed && failure != nullptr) {
        *failure = why;
    }
    return packed;
}

}  // namespace vorska
