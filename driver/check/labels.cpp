/*
 * Pairs the symbols of the two build assemblies by name to find those that act as labels, then
 * names a program offset by the nearest label at or before it. label_before depends on the
 * ascending order that find_labels leaves.
 */
#include "driver/check/labels.h"

#include <algorithm>

#include "driver/common/work_files.h"
#include "module/format.h"

namespace vorska {

std::vector<Label> find_labels(std::span<const std::pair<std::string, std::uint32_t>> low,
                               std::size_t low_length,
                               std::span<const std::pair<std::string, std::uint32_t>> high,
                               std::size_t high_length)
{
    constexpr std::uint32_t high_origin = high_build_page * page_size;
    std::vector<Label> labels;
    for (const auto& [name, value] : low) {
        // clang 14 can't capture a structured binding in a lambda.
        const std::string& wanted = name;
        const auto other = std::find_if(high.begin(), high.end(), [&wanted](const auto& symbol) {
            return symbol.first == wanted;
        });
        if (other == high.end()) {
            continue;
        }
        const bool moves = other->second != value;
        // A symbol that did not move is kept if it lies inside both images, end included. The test
        // against high_origin comes first because the unsigned subtraction would wrap below it.
        const bool within = value <= low_length && other->second >= high_origin &&
                            other->second - high_origin <= high_length;
        if (moves || within) {
            // The signed type lets a symbol below the high origin give a negative result.
            labels.push_back(
                Label{name, value, static_cast<std::int64_t>(other->second) - high_origin});
        }
    }
    std::stable_sort(labels.begin(), labels.end(),
                     [](const Label& a, const Label& b) { return a.offset < b.offset; });
    return labels;
}

std::string label_before(std::span<const Label> labels, std::size_t offset)
{
    const Label* nearest = nullptr;
    for (const Label& label : labels) {
        if (label.offset > offset) {
            break;
        }
        // The strict comparison keeps the first of several labels at one offset.
        if (nearest == nullptr || label.offset > nearest->offset) {
            nearest = &label;
        }
    }
    if (nearest == nullptr) {
        return {};
    }
    const std::size_t distance = offset - nearest->offset;
    // The distance is decimal: 0x10 bytes past "msg" gives "msg+16".
    return distance == 0 ? nearest->name : nearest->name + "+" + std::to_string(distance);
}

}  // namespace vorska
