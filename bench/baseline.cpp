// The floor for the tool's own work in one build: the file traffic that no
// implementation can avoid, done with one bulk read or write per file and no
// work on the bytes.  It reads the source and writes it twice (1.a, 2.a),
// starts the assembler twice as the tool does, reads 1.bin and 2.bin, writes
// the unpacked module (the low image, the zero fill, an all-zero bmap), reads
// the module back and writes it again in place of the packed form, prints the
// tool's lines and removes the work files.
//
//   vorska_baseline SOURCE.A      exit status 1 when every file was handled
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/common/file_io.h"
#include "driver/common/work_directory.h"
#include "driver/make/build.h"
#include "module/format.h"
#include "module/relocation_image.h"
#include "source/origin_variants.h"

namespace {

using vorska::Bytes;

// The whole file at `path` in `out`, read with a single fread.
bool read_in_one(const char* path, Bytes& out)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    const long length = ok ? std::ftell(file) : -1;
    ok = length >= 0 && std::fseek(file, 0, SEEK_SET) == 0 &&
         vorska::try_resize(out, static_cast<std::size_t>(length)) &&
         std::fread(out.data(), 1, out.size(), file) == out.size();
    std::fclose(file);
    return ok;
}

int run_baseline(const char* source_path)
{
    Bytes source;
    if (!read_in_one(source_path, source) ||
        !vorska::write_whole_file(vorska::low_variant_path, source.data(), source.size()) ||
        !vorska::write_whole_file(vorska::high_variant_path, source.data(), source.size())) {
        return 0;
    }
    const std::vector<std::string> environment = vorska::assembler_environment(".");
    vorska::run_assembler(vorska::high_variant_path, environment, stdout);
    vorska::run_assembler(vorska::low_variant_path, environment, stdout);
    std::printf("ZMAC finish\n\n");

    Bytes low;
    Bytes high;
    if (!read_in_one(vorska::low_image_path, low) || !read_in_one(vorska::high_image_path, high)) {
        return 0;
    }
    const vorska::ModuleSizes sizes = vorska::module_sizes(low.size());
    std::printf("Size of code is %4.4" PRIX64 " bytes\n", sizes.code_size);
    std::printf("Size of bmap is %4.4" PRIX64 " bytes\n", sizes.bmap_size);
    std::printf("Size of file is %" PRIu64 " bytes\n", sizes.file_size);
    Bytes rest;  // zero fill and bmap
    if (!vorska::try_resize(rest, static_cast<std::size_t>(sizes.file_size - low.size()))) {
        return 0;
    }
    const std::string module_path = vorska::module_file_name(source_path);
    std::FILE* module = std::fopen(module_path.c_str(), "wb");
    if (module == nullptr) {
        return 0;
    }
    const bool written = vorska::write_bytes(module, low.data(), low.size()) &&
                         vorska::write_bytes(module, rest.data(), rest.size());
    if (!vorska::close_checked(module) || !written) {
        return 0;
    }
    vorska::remove_files(vorska::build_work_files);

    Bytes unpacked;
    if (!read_in_one(module_path.c_str(), unpacked) ||
        !vorska::write_whole_file(module_path.c_str(), unpacked.data(), unpacked.size())) {
        return 0;
    }
    std::printf("Compressed size is %zu bytes\n", unpacked.size());
    std::printf("\nOk!\n\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    return argc < 2 ? 0 : run_baseline(argv[1]);
}
