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
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorska {

struct OriginVariant {
    const char* path;                 // file written, in the current directory
    unsigned page;                    // origin page: the ORG operand becomes "#PP00", two upper-case hex digits
    bool create_exclusively = false;  // create the file with O_EXCL: fail when the name exists
};

// What the copy found of the ORG line.
struct OrgLine {
    bool found = false;               // a line was taken as the ORG line and rewritten
    std::size_t line = 0;             // its line number (1 for the first line) when found
    std::size_t other_form_line = 0;  // when none was taken: the first line that holds the word ORG in a form
                                      // the rule does not take (a label before it, ORG#, ORG( ...), outside
                                      // comments and strings; 0 when there is none
};

// The two variants of a build: origin 0x0000 and origin 0x0100.
constexpr OriginVariant low_variant{"1.a", 0x00};
constexpr OriginVariant high_variant{"2.a", 0x01};
constexpr OriginVariant build_variants[] = {low_variant, high_variant};

// The largest origin page; an operand has two hex digits.
constexpr unsigned highest_origin_page = 0xFF;

// The ORG operand of origin page `page` (at most `highest_origin_page`):
// "#PP00", PP two upper-case hex digits.
std::string origin_operand(unsigned page);

// Writes `1.a` and `2.a` from the source at `source_path`.  False when the
// source can't be opened or read, or a variant can't be created, written or
// closed; prints nothing.
bool write_origin_variants(const char* source_path);

// Writes one file per entry of `variants` from the source at `source_path`,
// opening them in order, and tells in `org` what it found of the ORG line;
// false as above, or when a page is above `highest_origin_page`.
bool write_origin_variants(const char* source_path, std::span<const OriginVariant> variants,
                           OrgLine& org);

// The same copy from a source already in memory (read once by the caller).
bool write_origin_variants(std::span<const std::uint8_t> source,
                           std::span<const OriginVariant> variants, OrgLine& org);

// The variants of `source` in memory, one text per operand, by the same
// rules as the files.
std::vector<std::string> make_origin_variants(std::string_view source,
                                              std::span<const std::string_view> operands);

}  // namespace vorska
