/*
 * Reads the symbols of two tables, one made at origin zero and one at a page, and works out
 * whether the code moved with its origin. read_symbol_table loads a file and has
 * parse_symbol_table pick out its EQU lines, while constant_names gathers the names a source
 * defines as constants. origin_move takes both tables and those names, which must be sorted, and
 * stops at the first symbol that moved by the expected step.
 */
#include "driver/common/symbols.h"

#include <algorithm>
#include <optional>

#include "driver/common/file_io.h"
#include "driver/common/page_argument.h"
#include "driver/common/work_files.h"
#include "module/format.h"
#include "system/file_read.h"

namespace vorska {
namespace {

// A symbol value: 0ABCDH, or as on a command line (0x, $ or # hexadecimal,
// or decimal).
std::optional<std::uint32_t> parse_symbol_value(std::string_view text)
{
    constexpr unsigned limit = 0xFFFFFFU;
    // The H suffix is tried first: 10H is 16 and 10 is ten, while 0x10H is refused because x is no
    // hexadecimal digit. A lone H takes the other branch and is refused there as a decimal number.
    const std::optional<unsigned> value =
        text.size() > 1 && (text.back() == 'H' || text.back() == 'h')
            ? parse_number(text.substr(0, text.size() - 1), hex_base, limit)
            : parse_prefixed_number(text, limit);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    // The sizes are compared first, since std::equal would read past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// The words are views into `line`, so they last only as long as its text. Counting the carriage
// return as a blank keeps it out of the last word of a CRLF line.
std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) {
            ++at;
        }
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') {
            ++at;
        }
        // Blanks at the end of the line leave nothing after them, and no empty word is added.
        if (at > start) {
            words.push_back(line.substr(start, at - start));
        }
    }
    return words;
}

bool is_constant(std::span<const std::string> constants, const std::string& name)
{
    // The binary search needs `constants` in ascending order, as constant_names returns them.
    return std::binary_search(constants.begin(), constants.end(), name);
}

// The first symbol of that name wins. The pointer leads into `table` and holds only while its
// symbols stay unchanged.
const std::uint32_t* value_in(const SymbolTable& table, const std::string& name)
{
    for (const auto& symbol : table.symbols) {
        if (symbol.first == name) {
            return &symbol.second;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<std::pair<std::string, std::uint32_t>> parse_symbol_table(std::string_view text)
{
    std::vector<std::pair<std::string, std::uint32_t>> symbols;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::vector<std::string_view> words = split_words(line);
        // Headings and other lines without EQU as second word are passed over; words after the
        // value are ignored.
        if (words.size() < 3 || !equals_ignoring_case(words[1], "EQU")) {
            continue;
        }
        if (const std::optional<std::uint32_t> value = parse_symbol_value(words[2])) {
            symbols.emplace_back(std::string(words[0]), *value);
        }
    }
    return symbols;
}

std::string_view constant_defined_by(std::string_view line)
{
    const std::vector<std::string_view> words = split_words(line);
    if (words.empty()) {
        return {};
    }
    std::string_view name = words[0];
    std::string_view rest = words.size() > 1 ? words[1] : std::string_view();
    // NAME=5 is one word, split here into NAME and =5. NAME =5 arrives already split, and its rest
    // starts with the equals sign too.
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
        rest = name.substr(equals);
        name = name.substr(0, equals);
    }
    // Done after the split, so that NAME:=5 and NAME: EQU 5 both give NAME.
    if (name.ends_with(':')) {
        name.remove_suffix(1);
    }
    const bool constant = equals_ignoring_case(rest, "EQU") || equals_ignoring_case(rest, "DEFL") ||
                          rest.starts_with('=');
    return constant ? name : std::string_view();
}

std::vector<std::string> constant_names(std::FILE* source)
{
    std::vector<std::string> names;
    std::string line;
    bool in_line_start = true;
    const auto take_line = [&]() {
        const std::string_view name = constant_defined_by(line);
        if (!name.empty()) {
            names.emplace_back(name);
        }
        line.clear();
        in_line_start = true;
    };
    for (int c = std::getc(source); c != EOF; c = std::getc(source)) {
        if (c == '\n') {
            take_line();
        } else if (in_line_start) {
            line += static_cast<char>(c);
            // Only the first constant_line_start characters are kept; the rest of a long line is
            // read and dropped until the newline.
            in_line_start = line.size() < constant_line_start;
        }
    }
    // Takes a last line without a newline; after a final newline the line is empty and adds no
    // name.
    take_line();
    // Sorting brings duplicates together for std::unique and gives is_constant the order it
    // searches by.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

SymbolTable read_symbol_table(const char* path)
{
    Bytes text;
    if (!read_whole_file(path, text)) {
        return {};
    }
    return SymbolTable{true, parse_symbol_table(std::string_view(
                                 reinterpret_cast<const char*>(text.data()), text.size()))};
}

OriginMove origin_move(const SymbolTable& at_zero, const SymbolTable& at_page, unsigned page,
                       std::span<const std::string> constants)
{
    OriginMove move;
    if (!at_zero.written || !at_page.written) {
        return move;
    }
    move.tables = true;
    // Addresses are 16 bits wide: a label at the very top may wrap to 0.
    const std::uint32_t step = (page * page_size) % address_space_size;
    for (const auto& [name, value] : at_zero.symbols) {
        const std::uint32_t* other = value_in(at_page, name);
        if (other == nullptr) {
            continue;
        }
        // The unsigned difference also works across the wrap: at page 0xFF a label at 0x0100 lands
        // on 0, and 0 - 0x0100 modulo 0x10000 is 0xFF00, the step.
        if ((*other - value) % address_space_size == step) {
            move.moved = true;  // this one moved with the origin
            // One moved symbol settles the answer, so the candidates gathered before it are
            // dropped.
            move.stays.reset();
            move.lowest.reset();
            return move;
        }
        // A constant has the same value at either origin, so it must not be named as a label that
        // stayed.
        if (is_constant(constants, name)) {
            continue;
        }
        // Name the lowest label that stayed put, else the lowest label.
        const bool stayed = *other == value;
        const std::optional<OriginStays>& named = move.stays;
        const bool named_stayed = named && named->at_page == named->at_zero;
        // Say a label at 0x10 changed by some other amount and is named first. One at 0x40 that
        // stayed replaces it, and one at 0x20 that stayed replaces that in turn.
        if (!named || (stayed && !named_stayed) ||
            (stayed == named_stayed && value < named->at_zero)) {
            move.stays = OriginStays{page, name, value, *other};
        }
        // The minimum over the compared labels, stayed or not, so it can lie below the one named:
        // 0x10 in that example, where 0x20 is named.
        move.lowest = move.lowest ? std::min(*move.lowest, value) : value;
    }
    return move;
}

}  // namespace vorska
