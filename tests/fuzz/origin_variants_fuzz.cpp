// Fuzz target: the origin variant writer on arbitrary source bytes.
//
// Input: one mode byte, then the source.  Modes 7, 15, ... 255 put a comment
// line of just under 64 KiB in front of the source, so that the writer's read
// and flush boundaries fall at one of 32 places early in the fuzzed part, and
// also run the writer on real files and compare them with the in-memory
// variants.
//
// Properties: both variants end every line with CR LF and have the same
// number of lines; they differ in at most one line; a line that differs is
// the first line whose first word is ORG and a blank or a tab, with the
// operand "#0000" in the low and "#0100" in the high variant; and every line
// is the source line after the text rules (CR LF and LF end a line, Ctrl-Z
// ends the source, the first CR of a line becomes a blank).  On files, the
// writer reports the ORG line by its number, and the source given in memory
// yields the same files and the same report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "driver/common/work_directory.h"
#include "fuzz_support.h"
#include "source/origin_variants.h"

namespace {

using vorska::fuzz::require;

constexpr std::size_t read_boundary = 64 * 1024;
constexpr const char* source_name = "source.asm";

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        require(lf != std::string_view::npos, "variant ends with a line end");
        require(lf > 0 && text[lf - 1] == '\r', "every line ends with CR LF");
        lines.push_back(text.substr(0, lf - 1));
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// The source's lines after the text rules.
std::vector<std::string> source_lines(std::string_view source)
{
    source = source.substr(0, source.find('\x1A'));
    std::vector<std::string> lines;
    std::string line;
    bool open = false;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\n' || (c == '\r' && i + 1 < source.size() && source[i + 1] == '\n')) {
            i += c == '\r' ? 1 : 0;
            lines.push_back(line);
            line.clear();
            open = false;
            continue;
        }
        line += c;
        open = true;
    }
    if (open) {
        lines.push_back(line);
    }
    for (std::string& each : lines) {
        const std::size_t cr = each.find('\r');
        if (cr != std::string::npos) {
            each[cr] = ' ';
        }
    }
    return lines;
}

// The length of the ORG line's kept prefix, or 0 when `line` isn't one.
std::size_t org_prefix_length(std::string_view line)
{
    const std::size_t word = line.find_first_not_of(" \t");
    if (word == std::string_view::npos || line.size() - word < 4) {
        return 0;
    }
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    const bool is_org = upper(line[word]) == 'O' && upper(line[word + 1]) == 'R' &&
                        upper(line[word + 2]) == 'G' &&
                        (line[word + 3] == ' ' || line[word + 3] == '\t');
    return is_org ? word + 4 : 0;
}

// Checks the variants of `source`; gives the number of the line taken as the
// ORG line, 0 when none is.
std::size_t check_variants(std::string_view source, std::string_view low, std::string_view high)
{
    const std::vector<std::string_view> low_lines = split_lines(low);
    const std::vector<std::string_view> high_lines = split_lines(high);
    require(low_lines.size() == high_lines.size(), "variants have the same number of lines");
    const std::vector<std::string> expected = source_lines(source);
    require(low_lines.size() == expected.size(), "one variant line per source line");

    std::size_t org_line = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::size_t prefix = org_line != 0 ? 0 : org_prefix_length(expected[i]);
        if (prefix == 0) {
            require(low_lines[i] == expected[i], "low variant line is the source line");
            require(high_lines[i] == expected[i], "high variant line is the source line");
            continue;
        }
        org_line = i + 1;
        const std::string kept = expected[i].substr(0, prefix);
        require(low_lines[i] == kept + "#0000", "low ORG line gets #0000");
        require(high_lines[i] == kept + "#0100", "high ORG line gets #0100");
    }
    return org_line;
}

std::string boundary_filler(std::uint8_t mode)
{
    const std::size_t length = read_boundary - 1 - mode;  // ends just before the boundary
    std::string filler = ";";
    filler.append(length - 3, 'x');
    filler += "\r\n";
    return filler;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vorska::fuzz::make_scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::string_view source(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string low_operand = vorska::origin_operand(vorska::low_build_page);
    const std::string high_operand = vorska::origin_operand(vorska::high_build_page);
    const std::string_view operands[] = {low_operand, high_operand};
    const std::vector<std::string> variants = vorska::make_origin_variants(source, operands);
    require(variants.size() == 2, "one text per operand");
    const std::size_t org_line = check_variants(source, variants[0], variants[1]);

    if ((mode & 7) == 7) {
        // The filler is a whole line without ORG: the variants of the longer
        // source are the filler and the variants of the fuzzed part.
        const vorska::fuzz::InScratchDir in_scratch;
        const std::string filler = boundary_filler(mode);
        std::string file_source = filler;
        file_source += source;
        vorska::fuzz::write_bytes_or_stop(
            source_name,
            {reinterpret_cast<const std::uint8_t*>(file_source.data()), file_source.size()});
        vorska::OrgLine org;
        require(vorska::write_origin_variants(source_name, vorska::build_variant_pair, org),
                "variants written");
        require(org.found == (org_line != 0), "the ORG line is reported when one is taken");
        require(!org.found || org.line == org_line + 1, "the ORG line's number counts the filler");
        const char* paths[] = {vorska::low_variant_path, vorska::high_variant_path};
        for (std::size_t v = 0; v < 2; ++v) {
            const vorska::Bytes written = vorska::fuzz::read_bytes(paths[v]);
            const std::string_view text(reinterpret_cast<const char*>(written.data()),
                                        written.size());
            require(text.substr(0, filler.size()) == filler, "the filler line comes first");
            require(text.substr(std::min(filler.size(), text.size())) == variants[v],
                    "the variant file holds the in-memory variant");
        }
        // The same source from memory, to files created anew.
        const vorska::OriginVariant copies[] = {{"m1.a", 0x00, true}, {"m2.a", 0x01, true}};
        std::remove(copies[0].path);
        std::remove(copies[1].path);
        vorska::OrgLine from_memory;
        require(vorska::write_origin_variants(
                    {reinterpret_cast<const std::uint8_t*>(file_source.data()), file_source.size()},
                    copies, from_memory),
                "variants written from memory");
        require(from_memory.found == org.found && from_memory.line == org.line &&
                    from_memory.other_form_line == org.other_form_line,
                "the same ORG line report from memory");
        for (std::size_t v = 0; v < 2; ++v) {
            require(vorska::fuzz::read_bytes(copies[v].path) == vorska::fuzz::read_bytes(paths[v]),
                    "the variant from memory is the variant from the file");
        }
    }
    return 0;
}
