// Origin variants: copies of one assembly source that differ only in the
// operand of their first ORG line.
//
// Text rules of the copy: CR LF is one line end, a CR not followed by LF is
// kept, Ctrl-Z ends the source, the first CR of each line becomes a blank,
// every other byte (NUL included) is copied as it stands, and every line
// written ends with CR LF.  Lines are copied whole whatever their length.
// The ORG line is the first line whose first word (after blanks and tabs) is
// ORG, in any case, followed by a blank or a tab; it is written as its start
// through that blank or tab, then the variant's operand, and the rest of it
// is dropped.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorska {

struct OriginVariant {
    const char* path;     // file written, in the current directory
    const char* operand;  // origin operand put on the ORG line
};

// The two variants of a build: origin 0x0000 and origin 0x0100.
constexpr OriginVariant low_variant{"1.a", "#0000"};
constexpr OriginVariant high_variant{"2.a", "#0100"};
constexpr OriginVariant build_variants[] = {low_variant, high_variant};

// Writes `1.a` and `2.a` from the source at `source_path`.  False when the
// source can't be opened or read, or a variant can't be created, written or
// closed; prints nothing.
bool write_origin_variants(const char* source_path);

// Writes one file per entry of `variants` from the source at `source_path`,
// opening them in order; false as above.
bool write_origin_variants(const char* source_path, std::span<const OriginVariant> variants);

// The variants of `source` in memory, one text per operand, by the same
// rules as the files.
std::vector<std::string> make_origin_variants(std::string_view source,
                                              std::span<const std::string_view> operands);

}  // namespace vorska
