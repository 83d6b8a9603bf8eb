// Temporary: the plain variant writer against the one it replaces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "source/origin_variants.h"

namespace vorska::previous {
// Declared by hand: the parameter types must match the definition's, or the target doesn't link.
std::vector<std::string> make_origin_variants(std::string_view source,
                                              std::span<const std::string_view> operands);
}  // namespace vorska::previous

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::string_view operands[] = {"#0000", "#0100"};
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    // Vector comparison covers the number of texts, their order and every byte, line ends
    // included.
    if (vorska::make_origin_variants(source, operands) !=
        vorska::previous::make_origin_variants(source, operands)) {
        // The abort makes libFuzzer save the input as a crash.
        std::abort();
    }
    return 0;
}
