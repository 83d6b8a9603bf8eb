// What vorska-examine shows of a module: the report, the map and the JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "module/module_reader.h"

namespace vorska {

// The default report on `reading` of the bytes `file` of the file `name`:
// form, header fields, sizes, checksum stored and computed, the relocated
// bytes; the header fields only when the file starts with a whole header.
std::string format_report(const std::string& name, std::span<const std::uint8_t> file,
                          const ModuleReading& reading);

// The hex dump of the code image of a reading with its unpacked bytes, and
// the per-page summary; relocated bytes in colour when `colour`, else in
// brackets.
std::string format_map(const std::string& name, const ModuleReading& reading, bool colour);

// What format_report tells, as one JSON object, with a final newline.
std::string format_json(const std::string& name, std::span<const std::uint8_t> file,
                        const ModuleReading& reading);

}  // namespace vorska
