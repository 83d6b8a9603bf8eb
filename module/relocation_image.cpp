/*
 * Builds the module from one program assembled at two origins: first the bytes of `low`, then a
 * bit for each of them that differs in `high`, then the header. The header comes last because it
 * overwrites the start of the copied image and its checksum needs the marks in place.
 * `header_cover` writes nothing and counts what that overwriting would hit.
 */
#include "module/relocation_image.h"

#include <cstring>

namespace vorska {

void mark_differences(std::span<const std::uint8_t> low, std::span<const std::uint8_t> high,
                      std::uint8_t* bmap)
{
    // Bits are only set here, never cleared, so `bmap` must be zero on entry.
    for (std::size_t j = 0; j < low.size(); ++j) {
        if (j >= high.size() || low[j] != high[j]) {
            bmap[j / bits_per_bmap_byte] |= bmap_bit(j);
        }
    }
}

ModuleHeader make_module_header(std::uint64_t length, std::uint64_t sum)
{
    const ModuleSizes sizes = module_sizes(length);
    ModuleHeader header;
    // Sizes past 16 bits wrap: a file size of 73728 is stored as 8192.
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
    if (!try_resize(module, stored_module_length(sizes.file_size))) {
        return false;
    }
    // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
    if (!low.empty()) {
        std::memcpy(module.data(), low.data(), low.size());
    }
    mark_differences(low, high, module.data() + sizes.code_size);
    put_module_header(module.data(), make_module_header(low.size(), module_checksum(module)));
    return true;
}

HeaderCover header_cover(std::span<const std::uint8_t> low, std::span<const std::uint8_t> high)
{
    HeaderCover cover;
    for (std::size_t j = 0; j < header_size && j < low.size(); ++j) {
        if (j >= prefix_jump_size && low[j] != 0) {
            ++cover.code_bytes;
        }
        if (j >= high.size() || low[j] != high[j]) {
            ++cover.relocated_bytes;
        }
    }
    return cover;
}

}  // namespace vorska
