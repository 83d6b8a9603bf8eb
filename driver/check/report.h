// The report of vorska-check: the findings of the core in lines for the
// programmer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "driver/check/core.h"
#include "driver/check/labels.h"
#include "driver/common/symbols.h"

namespace vorska {

// The report of the check of `source_path` in lines for the programmer.
std::string format_check_report(std::string_view source_path, std::span<const std::uint8_t> low,
                                std::span<const std::uint8_t> high, const CheckFindings& findings,
                                std::span<const Label> labels);

}  // namespace vorska
