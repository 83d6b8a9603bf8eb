#include "module/module_reader.h"

#include <cstring>

namespace vorska {

bool relocate_module(std::span<const std::uint8_t> module, std::uint8_t page, Bytes& code)
{
    code.clear();
    if (module.size() < header_size) {
        return false;
    }
    const ModuleHeader header = get_module_header(module.data());
    const std::size_t code_size = header.code_size;
    const std::size_t bmap_size = code_size / bits_per_bmap_byte;
    if (module.size() < code_size + bmap_size || !try_resize(code, code_size)) {
        return false;
    }
    if (code_size != 0) {
        std::memcpy(code.data(), module.data(), code_size);
    }
    const std::uint8_t* bmap = module.data() + code_size;
    for (std::size_t j = 0; j < code_size; ++j) {
        if ((bmap[j / bits_per_bmap_byte] & bmap_bit(j)) != 0) {
            code[j] = static_cast<std::uint8_t>(code[j] + page);
        }
    }
    return true;
}

}  // namespace vorska
