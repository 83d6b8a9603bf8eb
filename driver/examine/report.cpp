/*
 * Turns a finished ModuleReading into text for people (report and map) or for programs (JSON); the
 * text is returned, not printed. The three formatters share small helpers: marks_of lists the
 * relocated offsets, marks_per_page sorts them into pages and form_of names the form. How much is
 * shown depends on how far the reading got: header fields need a whole header in the file, while
 * marks, the computed checksum and the map need the unpacked bytes.
 */
#include "driver/examine/report.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "module/plural.h"

namespace vorska {
namespace {

// The reserved prefix must not reach past one row: format_map draws the header and the prefix both
// on row 0 and starts the code rows at reserved_prefix_size.
constexpr std::size_t map_row_bytes = 16;
constexpr std::size_t offsets_per_line = 8;
constexpr std::size_t bar_bytes_per_mark = 4;  // one '#' in the page summary per 4 bytes

// ANSI escape sequences. They take up no columns on a terminal, but each coloured stretch must end
// with colour_reset or the colour runs on into the text after it.
constexpr const char* colour_relocated = "\x1b[1;31m";
constexpr const char* colour_header = "\x1b[36m";
constexpr const char* colour_reserved = "\x1b[33m";
constexpr const char* colour_faint = "\x1b[2m";
constexpr const char* colour_reset = "\x1b[0m";

// Appends the printf-style `format` to `text`, however long it comes out.
__attribute__((format(printf, 2, 3))) void append(std::string& text, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    // The measuring call uses up `args`, so the writing call needs a copy of its own, taken
    // beforehand.
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative length is a formatting error; then, as for an empty result, `text` stays as it
    // was.
    if (length > 0) {
        const std::size_t start = text.size();
        // vsnprintf also writes a NUL, so there is room for one more byte until the last resize
        // cuts it off: 5 characters added to 10 make 16, then 15. The resize may move the buffer,
        // so no argument may point into `text` itself.
        text.resize(start + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data() + start, static_cast<std::size_t>(length) + 1, format, again);
        text.resize(start + static_cast<std::size_t>(length));
    }
    va_end(again);
}

// The pages of the code image that the header describes.
std::size_t code_pages(const ModuleReading& reading)
{
    return reading.header.code_size / page_size;
}

// The form is known once a reading got as far as the unpacked bytes.
const char* form_of(const ModuleReading& reading)
{
    // A damaged module still has a form if its bytes were unpacked, as with a wrong checksum; a
    // file cut short before that is "undecided".
    return !reading.error || !reading.unpacked.empty() ? module_form_name(reading.form)
                                                       : "undecided";
}

bool header_is_known(std::span<const std::uint8_t> file)
{
    // The size is tested first, so the magic is not looked for in a file shorter than a header.
    return file.size() >= header_size && has_module_magic(file.data());
}

// The relocated offsets of a reading with unpacked bytes; empty otherwise.
std::vector<std::size_t> marks_of(const ModuleReading& reading)
{
    std::vector<std::size_t> offsets;
    if (!reading.unpacked.empty()) {
        relocated_offsets(reading.unpacked, offsets);
    }
    return offsets;
}

// Counts the marks of each page, with a zero for a page that has none. `counts` is indexed
// unchecked, so each offset must lie below code_pages * page_size. With pages of 256 bytes, offset
// 580 counts for page 2.
std::vector<std::size_t> marks_per_page(const ModuleReading& reading,
                                        const std::vector<std::size_t>& offsets)
{
    std::vector<std::size_t> counts(code_pages(reading), 0);
    for (const std::size_t offset : offsets) {
        ++counts[offset / page_size];
    }
    return counts;
}

std::string status_line(const std::string& name, const ModuleReading& reading)
{
    std::string text = name + ": ";
    if (reading.error) {
        append(text, "damaged module: offset %zu: %s\n", reading.error->offset,
               reading.error->message.c_str());
    } else {
        append(text, "valid module, %s%s\n", module_form_name(reading.form),
               reading.ambiguous ? " (the forms cannot be told apart)" : "");
    }
    return text;
}

// One byte of the map, four columns wide.
void append_cell(std::string& text, std::uint8_t byte, bool relocated, const char* colour)
{
    // `colour` has three cases: null means plain text, where brackets mark a relocated byte; an
    // empty string means coloured output for a part without a colour of its own; anything else is
    // the colour of the part. The relocation colour takes precedence over the part's. Brackets
    // stand where the blanks would, so the columns stay aligned.
    if (relocated && colour != nullptr) {
        append(text, " %s%02X%s ", colour_relocated, byte, colour_reset);
    } else if (relocated) {
        append(text, "[%02X]", byte);
    } else if (colour != nullptr && *colour != '\0') {
        append(text, " %s%02X%s ", colour, byte, colour_reset);
    } else {
        append(text, " %02X ", byte);
    }
}

// The bitmap follows the code image in the unpacked bytes, hence the pointer at code_size; the
// reading must have unpacked bytes. Without `vorska::` the name would find only this overload,
// which hides the outer one.
bool is_marked(const ModuleReading& reading, std::size_t index)
{
    return vorska::is_marked(reading.unpacked.data() + reading.header.code_size, index);
}

// Code bytes [from, to) of the row that starts at `row`, under the address
// `from`, with blank columns for the bytes of the row outside them.
void append_row(std::string& text, const ModuleReading& reading, std::size_t row, std::size_t from,
                std::size_t to, bool colour, const char* part_colour)
{
    append(text, "%04zX  ", from);
    for (std::size_t j = row; j < row + map_row_bytes; ++j) {
        if (j < from || j >= to) {
            text += "    ";
            continue;
        }
        // Null, not an empty string, is what makes append_cell fall back to brackets.
        append_cell(text, reading.unpacked[j], is_marked(reading, j),
                    colour ? part_colour : nullptr);
    }
}

// The end of what the map shows: the end of the program or one past its
// last relocated byte, whichever is later, and never inside the reserved
// prefix.
std::size_t map_end(const ModuleReading& reading)
{
    std::size_t end = vorska::program_end({reading.unpacked.data(), reading.header.code_size});
    // A relocated byte may well be zero, so the marks are searched from the back. If the last mark
    // is at 0x1B and the program ends no later, the end becomes 0x1C. Testing j - 1 keeps the
    // unsigned index from passing below zero.
    for (std::size_t j = reading.header.code_size; j > end; --j) {
        if (is_marked(reading, j - 1)) {
            end = j;
            break;
        }
    }
    return end > reserved_prefix_size ? end : reserved_prefix_size;
}

// A zero byte that is marked makes its row count as not blank, as folding the row away would hide
// a relocation. Reads a full row, so the row must lie wholly inside the code image.
bool row_is_blank(const ModuleReading& reading, std::size_t row)
{
    for (std::size_t j = row; j < row + map_row_bytes; ++j) {
        if (reading.unpacked[j] != 0 || is_marked(reading, j)) {
            return false;
        }
    }
    return true;
}

nlohmann::ordered_json problem_json(const ModuleProblem& problem)
{
    return {{"offset", problem.offset}, {"message", problem.message}};
}

}  // namespace

std::string format_report(const std::string& name, std::span<const std::uint8_t> file,
                          const ModuleReading& reading)
{
    std::string text = status_line(name, reading);
    if (!header_is_known(file)) {
        return text;
    }
    const ModuleHeader& header = reading.header;
    append(text, "form        %s, %zu bytes in the file\n", form_of(reading), file.size());
    append(text, "magic       %02X %02X\n", file[magic_offset], file[magic_offset + 1]);
    append(text, "file_size   %u (0x%04X)\n", header.file_size, header.file_size);
    append(text, "code_size   %u (0x%04X), %s\n", header.code_size, header.code_size,
           plural(code_pages(reading), "page").c_str());
    append(text, "bmap_size   %u (0x%04X)\n", header.bmap_size, header.bmap_size);
    if (reading.unpacked.empty()) {
        append(text, "checksum    0x%04X stored\n", header.checksum);
        return text;
    }
    append(text, "checksum    0x%04X stored, 0x%04X computed\n", header.checksum,
           reading.computed_checksum);
    append(text, "unpacked    %zu bytes\n", reading.unpacked.size());
    const std::vector<std::size_t> offsets = marks_of(reading);
    append(text, "relocated   %s%s", plural(offsets.size(), "byte").c_str(),
           offsets.empty() ? "\n" : " at offsets");
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // Breaks the line before offsets 0, 8, 16 and so on. The eleven blanks and the one in
        // front of each number line up with the values above.
        text += i % offsets_per_line == 0 ? "\n           " : "";
        append(text, " %04zX", offsets[i]);
    }
    if (!offsets.empty()) {
        text += "\n";
    }
    return text;
}

std::string format_map(const std::string& name, const ModuleReading& reading, bool colour)
{
    std::string text = name + ": ";
    const std::vector<std::size_t> offsets = marks_of(reading);
    append(text, "%s module, %s, %s, %s\n", reading.error ? "damaged" : "valid", form_of(reading),
           plural(code_pages(reading), "page").c_str(),
           plural(offsets.size(), "relocated byte").c_str());
    // The rows below index the unpacked bytes from offset 0 and need a code image behind them, so
    // the map stops here without one.
    if (reading.unpacked.empty() || reading.header.code_size == 0) {
        text += "no code image\n";
        return text;
    }
    if (colour) {
        append(text, "%sXX%s relocated byte, %sheader%s, %sreserved prefix%s, %szero fill%s\n\n",
               colour_relocated, colour_reset, colour_header, colour_reset, colour_reserved,
               colour_reset, colour_faint, colour_reset);
    } else {
        text += "[XX] relocated byte\n\n";
    }
    if (reading.form == ModuleForm::packed) {
        // The rows are the unpacked module's, its header too: the file's own
        // header differs in file_size, which holds the packed length.
        text.insert(text.size() - 1, "the header row is the unpacked module's: file_size " +
                                         std::to_string(reading.unpacked.size()) +
                                         "; the packed file holds " +
                                         std::to_string(reading.header.file_size) + "\n");
    }
    // Five blanks, then four columns per heading, put each "+N" right above the two digits of its
    // byte.
    text += "     ";
    for (std::size_t column = 0; column < map_row_bytes; ++column) {
        append(text, "  +%zX", column);
    }
    text += "\n";
    append_row(text, reading, 0, 0, header_size, colour, colour_header);
    text += "  header\n";
    append_row(text, reading, 0, header_size, reserved_prefix_size, colour, colour_reserved);
    text += "  reserved prefix\n";

    const std::size_t end = map_end(reading);
    bool in_blank_rows = false;
    for (std::size_t row = reserved_prefix_size; row < end; row += map_row_bytes) {
        // Only a row that lies wholly before `end` may fold. Of a run of blank rows the first is
        // printed, the second becomes "*" and the others are skipped; the next row that differs
        // ends the run.
        const bool blank = row + map_row_bytes <= end && row_is_blank(reading, row);
        if (blank && in_blank_rows) {
            continue;
        }
        if (blank && row > reserved_prefix_size && row_is_blank(reading, row - map_row_bytes)) {
            text += "*\n";  // the rows up to the next different one are zero like the last
            in_blank_rows = true;
            continue;
        }
        in_blank_rows = false;
        append_row(text, reading, row, row, end, colour, "");
        // Drops the blank after the last cell and the empty columns of a row cut short by `end`.
        text.erase(text.find_last_not_of(' ') + 1);
        text += "\n";
    }
    const std::size_t code_size = reading.header.code_size;
    if (end < code_size) {
        append(text, "%s%04zX-%04zX  zero fill, %s%s\n", colour ? colour_faint : "", end,
               code_size - 1, plural(code_size - end, "byte").c_str(), colour ? colour_reset : "");
    }

    text += "\npage  origin  relocated\n";
    const std::vector<std::size_t> counts = marks_per_page(reading, offsets);
    for (std::size_t page = 0; page < counts.size(); ++page) {
        // Rounds up, so that a page with even one mark shows a bar: 3 marks give (3 + 3) / 4 = 1,
        // 5 give 2 and 0 give none.
        const std::string bar((counts[page] + bar_bytes_per_mark - 1) / bar_bytes_per_mark, '#');
        append(text, "  %02zX    %04zX  %9zu%s%s\n", page, page * page_size, counts[page],
               bar.empty() ? "" : "  ", bar.c_str());
    }
    return text;
}

std::string format_json(const std::string& name, std::span<const std::uint8_t> file,
                        const ModuleReading& reading)
{
    // An ordered_json keeps its keys in the order of insertion, so the order of these assignments
    // is the order in the output.
    nlohmann::ordered_json json;
    json["file"] = name;
    json["length"] = file.size();
    json["valid"] = !reading.error;
    json["form"] = form_of(reading);
    json["ambiguous"] = reading.ambiguous;
    if (header_is_known(file)) {
        const ModuleHeader& header = reading.header;
        char magic[8];
        std::snprintf(magic, sizeof magic, "%02X %02X", file[magic_offset], file[magic_offset + 1]);
        json["header"] = {{"magic", magic},
                          {"file_size", header.file_size},
                          {"code_size", header.code_size},
                          {"bmap_size", header.bmap_size},
                          {"checksum", header.checksum}};
        json["pages"] = code_pages(reading);
    } else {
        json["header"] = nullptr;
    }
    // Without unpacked bytes these keys are absent, not null, unlike "header" and "error"; whoever
    // reads the JSON has to test for them.
    if (!reading.unpacked.empty()) {
        const std::vector<std::size_t> offsets = marks_of(reading);
        json["computed_checksum"] = reading.computed_checksum;
        json["unpacked_size"] = reading.unpacked.size();
        json["relocated"] = {{"count", offsets.size()},
                             {"offsets", offsets},
                             {"per_page", marks_per_page(reading, offsets)}};
    }
    json["error"] = reading.error ? problem_json(*reading.error) : nlohmann::ordered_json();
    // Set to an array explicitly: a value never pushed to would otherwise be written as null
    // instead of [].
    json["warnings"] = nlohmann::ordered_json::array();
    for (const ModuleProblem& warning : reading.warnings) {
        json["warnings"].push_back(problem_json(warning));
    }
    // Names and messages may hold bytes that are not UTF-8 (a file name is
    // any bytes but '/' and NUL): each such byte becomes U+FFFD.
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace vorska
