#include "module/zero_run_packer.h"

#include <cstdio>

#include "module/format.h"

namespace vorska {

bool pack_module_bytes(const std::uint8_t* module, std::size_t size, Bytes& packed)
{
    packed.clear();
    // Worst case: a lone zero after every other byte, three bytes for two.
    if (!try_resize(packed, size + size / 2 + 2)) {
        return false;
    }
    std::uint8_t* out = packed.data();
    std::size_t length = 0;
    const std::size_t prefix = size < reserved_prefix_size ? size : reserved_prefix_size;
    for (; length < prefix; ++length) {
        out[length] = module[length];
    }
    std::size_t run = 0;
    for (std::size_t j = prefix; j < size; ++j) {
        const std::uint8_t byte = module[j];
        if (byte == 0) {
            if (++run == max_run_length) {
                out[length++] = run_pair_mark;
                out[length++] = 0;
                run = 0;
            }
            continue;
        }
        if (run != 0) {
            out[length++] = run_pair_mark;
            out[length++] = static_cast<std::uint8_t>(run);
            run = 0;
        }
        out[length++] = byte;
    }
    if (run != 0) {
        out[length++] = run_pair_mark;
        out[length++] = static_cast<std::uint8_t>(run);
    }
    packed.resize(length);
    if (length >= file_size_offset + 2) {
        put_le16(packed.data() + file_size_offset, length);
    }
    return true;
}

bool pack_zero_runs(const char* module_path, long file_size)
{
    if (file_size < 0) {
        return false;
    }
    const std::size_t size = stored_module_length(file_size);
    Bytes module;
    if (!try_resize(module, size)) {
        return false;
    }
    std::FILE* in = std::fopen(module_path, "rb");
    if (in == nullptr) {
        return false;
    }
    const std::size_t got = std::fread(module.data(), 1, size, in);
    std::fclose(in);
    if (got != size) {
        return false;
    }
    Bytes packed;
    if (!pack_module_bytes(module.data(), size, packed)) {
        return false;
    }
    if (!write_whole_file(module_path, packed.data(), packed.size())) {
        return false;
    }
    std::printf("Compressed size is %zu bytes\n", packed.size());
    return true;
}

}  // namespace vorska
