#include "driver/examine/examine.h"

#include <getopt.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/common/usage_error.h"
#include "driver/examine/cpm_forms.h"
#include "module/plural.h"

namespace vorska {
namespace {

constexpr std::size_t map_row_bytes = 16;
constexpr std::size_t offsets_per_line = 8;
constexpr std::size_t bar_bytes_per_mark = 4;  // one '#' in the page summary per 4 bytes

// The output file that stands for standard output.
constexpr std::string_view standard_output_name = "-";

constexpr const char* colour_relocated = "\x1b[1;31m";
constexpr const char* colour_header = "\x1b[36m";
constexpr const char* colour_reserved = "\x1b[33m";
constexpr const char* colour_faint = "\x1b[2m";
constexpr const char* colour_reset = "\x1b[0m";

// The help of the command, its figures and names taken from where they are
// defined.
std::string usage_text()
{
    return std::string("Usage: ") + examine_program_name + " [OPTION]... FILE\n" +
           "Check the " + build_program_name +
           " module file FILE, packed or unpacked, and show what it holds.\n"
           "\n"
           "  -m, --map             hex dump of the code image with the relocated bytes\n"
           "                        marked, and the number of relocated bytes of each page\n"
           "  -j, --json            the report as one JSON object\n"
           "  -u, --unpack          write the unpacked module file to OUT\n"
           "  -r, --relocate=PAGE   write the code image relocated to origin PAGE*" +
           std::to_string(page_size) +
           " to OUT;\n"
           "                        PAGE 0 to " + std::to_string(max_page) +
           ", decimal or hexadecimal after 0x, # or $\n"
           "      --com             write a CP/M program (COM) that loads the module below\n"
           "                        the BDOS and runs it, to OUT\n"
           "      --prl             write a page relocatable file (PRL) to OUT\n"
           "      --rsx=NAME        write a CP/M 3 resident system extension named NAME\n"
           "                        (1 to " + std::to_string(rsx_name_length) + " characters) to OUT\n"
           "  -o, --output=OUT      the file that the options above write; - for\n"
           "                        standard output\n"
           "  -h, --help            show this help and exit\n"
           "  -V, --version         show the version and exit\n"
           "\n"
           "Without an option it reports the form, the header fields, the sizes, the\n"
           "checksum stored and computed, and the relocated bytes.\n"
           "\n"
           "Exit status: " + std::to_string(examine_sound) + " for a sound module, " +
           std::to_string(examine_damaged) +
           " for a damaged or unreadable one, a\n"
           "module that cannot take the CP/M form asked for, or a failed write, " +
           std::to_string(examine_usage_error) + " for a\nusage error.\n";
}

// The long options without a short one.
constexpr int option_com = 256;
constexpr int option_prl = 257;
constexpr int option_rsx = 258;

CpmForm cpm_form_of(ExamineMode mode)
{
    return mode == ExamineMode::com ? CpmForm::com
                                    : mode == ExamineMode::prl ? CpmForm::prl : CpmForm::rsx;
}

// Appends the printf-style `format` to `text`, however long it comes out.
__attribute__((format(printf, 2, 3))) void append(std::string& text, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        const std::size_t start = text.size();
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
    return !reading.error || !reading.unpacked.empty() ? module_form_name(reading.form)
                                                       : "undecided";
}

bool header_is_known(std::span<const std::uint8_t> file)
{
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
        append(text, "sound module, %s%s\n", module_form_name(reading.form),
               reading.ambiguous ? " (the forms cannot be told apart)" : "");
    }
    return text;
}

// One byte of the map, four columns wide.
void append_cell(std::string& text, std::uint8_t byte, bool relocated, const char* colour)
{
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
    for (std::size_t j = reading.header.code_size; j > end; --j) {
        if (is_marked(reading, j - 1)) {
            end = j;
            break;
        }
    }
    return end > reserved_prefix_size ? end : reserved_prefix_size;
}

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

bool examine_mode_writes(ExamineMode mode)
{
    return mode == ExamineMode::unpack || mode == ExamineMode::relocate ||
           mode == ExamineMode::com || mode == ExamineMode::prl || mode == ExamineMode::rsx;
}

std::optional<ExamineOptions> parse_examine_command_line(int argc, char* const* argv,
                                                         std::string& error)
{
    static const option long_options[] = {
        {"map", no_argument, nullptr, 'm'},          {"json", no_argument, nullptr, 'j'},
        {"unpack", no_argument, nullptr, 'u'},       {"relocate", required_argument, nullptr, 'r'},
        {"output", required_argument, nullptr, 'o'}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {"com", no_argument, nullptr, option_com},
        {"prl", no_argument, nullptr, option_prl},   {"rsx", required_argument, nullptr, option_rsx},
        {nullptr, 0, nullptr, 0},
    };
    ExamineOptions options;
    bool mode_given = false;
    bool output_given = false;
    optind = 0;  // start afresh on every call
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, ":mjur:o:hV", long_options, nullptr);
        if (c == -1) {
            break;
        }
        ExamineMode mode = options.mode;
        switch (c) {
            case 'm':
                mode = ExamineMode::map;
                break;
            case 'j':
                mode = ExamineMode::json;
                break;
            case 'u':
                mode = ExamineMode::unpack;
                break;
            case 'r': {
                const std::optional<std::uint8_t> page = parse_page(optarg);
                if (!page) {
                    error = std::string("invalid page '") + optarg +
                            "': give 0 to 255, decimal or hexadecimal after 0x, # or $";
                    return std::nullopt;
                }
                options.page = *page;
                mode = ExamineMode::relocate;
                break;
            }
            case option_com:
                mode = ExamineMode::com;
                break;
            case option_prl:
                mode = ExamineMode::prl;
                break;
            case option_rsx:
                options.rsx_name = optarg;  // checked with the module: a refusal, not a usage error
                mode = ExamineMode::rsx;
                break;
            case 'o':
                options.output = optarg;
                output_given = true;
                continue;
            case 'h':
                options.mode = ExamineMode::help;
                return options;
            case 'V':
                options.mode = ExamineMode::version;
                return options;
            case ':':
                error = std::string("option '") + argv[optind - 1] + "' needs an argument";
                return std::nullopt;
            default:
                error = refused_option(argv);
                return std::nullopt;
        }
        if (mode_given) {
            error = "give only one of --map, --json, --unpack, --relocate, --com, --prl and --rsx";
            return std::nullopt;
        }
        mode_given = true;
        options.mode = mode;
    }
    if (optind >= argc) {
        error = "no module file given";
        return std::nullopt;
    }
    if (argc - optind > 1) {
        error =
            std::string("one module file at a time; '") + argv[optind + 1] + "' is one too many";
        return std::nullopt;
    }
    options.input = argv[optind];
    if (examine_mode_writes(options.mode) && (!output_given || options.output.empty())) {
        error = "--unpack, --relocate, --com, --prl and --rsx need -o OUT";
        return std::nullopt;
    }
    if (!examine_mode_writes(options.mode) && output_given) {
        error = "-o OUT goes with --unpack, --relocate, --com, --prl or --rsx";
        return std::nullopt;
    }
    return options;
}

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
    append(text, "%s module, %s, %s\n", form_of(reading),
           plural(code_pages(reading), "page").c_str(),
           plural(offsets.size(), "relocated byte").c_str());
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
        const std::string bar((counts[page] + bar_bytes_per_mark - 1) / bar_bytes_per_mark, '#');
        append(text, "  %02zX    %04zX  %9zu%s%s\n", page, page * page_size, counts[page],
               bar.empty() ? "" : "  ", bar.c_str());
    }
    return text;
}

std::string format_json(const std::string& name, std::span<const std::uint8_t> file,
                        const ModuleReading& reading)
{
    nlohmann::ordered_json json;
    json["file"] = name;
    json["length"] = file.size();
    json["sound"] = !reading.error;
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
    if (!reading.unpacked.empty()) {
        const std::vector<std::size_t> offsets = marks_of(reading);
        json["computed_checksum"] = reading.computed_checksum;
        json["unpacked_size"] = reading.unpacked.size();
        json["relocated"] = {{"count", offsets.size()},
                             {"offsets", offsets},
                             {"per_page", marks_per_page(reading, offsets)}};
    }
    json["error"] = reading.error ? problem_json(*reading.error) : nlohmann::ordered_json();
    json["warnings"] = nlohmann::ordered_json::array();
    for (const ModuleProblem& warning : reading.warnings) {
        json["warnings"].push_back(problem_json(warning));
    }
    // Names and messages may hold bytes that are not UTF-8 (a file name is
    // any bytes but '/' and NUL): each such byte becomes U+FFFD.
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int run_examine(int argc, char** argv, std::FILE* out, std::FILE* err, bool out_is_terminal)
{
    std::string usage_error;
    const std::optional<ExamineOptions> options =
        parse_examine_command_line(argc, argv, usage_error);
    if (!options) {
        print_usage_error(err, examine_program_name, usage_error);
        return examine_usage_error;
    }
    int status = examine_sound;
    const std::string& name = options->input;
    if (options->mode == ExamineMode::help) {
        std::fputs(usage_text().c_str(), out);
    } else if (options->mode == ExamineMode::version) {
        std::fprintf(out, "%s %s\n", examine_program_name, VORSKA_VERSION);
    } else {
        Bytes file;
        const BoundedRead read = read_file_at_most(name.c_str(), max_module_file_length, file);
        if (read == BoundedRead::failed) {
            std::fprintf(err, "%s: %s: cannot read: %s\n", examine_program_name, name.c_str(),
                         std::strerror(errno));
            return examine_damaged;
        }
        if (read == BoundedRead::too_long) {
            std::fprintf(err, "%s: %s: too large to be a module (more than %zu bytes)\n",
                         examine_program_name, name.c_str(), max_module_file_length);
            return examine_damaged;
        }
        const ModuleReading reading = read_module(file);
        if (reading.error) {
            std::fprintf(err, "%s: %s: offset %zu: %s\n", examine_program_name, name.c_str(),
                         reading.error->offset, reading.error->message.c_str());
            status = examine_damaged;
        }
        for (const ModuleProblem& warning : reading.warnings) {
            std::fprintf(err, "%s: %s: offset %zu: warning: %s\n", examine_program_name,
                         name.c_str(), warning.offset, warning.message.c_str());
        }
        std::string text;
        Bytes written;
        switch (options->mode) {
            case ExamineMode::map:
                text = format_map(name, reading, out_is_terminal);
                break;
            case ExamineMode::json:
                text = format_json(name, file, reading);
                break;
            case ExamineMode::unpack:
                written = reading.unpacked;
                break;
            case ExamineMode::relocate:
                if (!reading.error && !relocate_module(reading.unpacked, options->page, written)) {
                    std::fprintf(err, "%s: %s: out of memory\n", examine_program_name,
                                 name.c_str());
                    return examine_damaged;
                }
                break;
            case ExamineMode::com:
            case ExamineMode::prl:
            case ExamineMode::rsx: {
                std::string form_error;
                if (!reading.error && !write_cpm_form(cpm_form_of(options->mode), reading.unpacked,
                                                      options->rsx_name, written, form_error)) {
                    std::fprintf(err, "%s: %s: %s\n", examine_program_name, name.c_str(),
                                 form_error.c_str());
                    return examine_damaged;
                }
                break;
            }
            default:
                text = format_report(name, file, reading);
                break;
        }
        const bool writes = examine_mode_writes(options->mode);
        std::string write_error;
        if (writes && status == examine_sound && options->output == standard_output_name) {
            write_bytes(out, written.data(), written.size());
        } else if (writes && status == examine_sound &&
                   !write_output(options->output.c_str(), written.data(), written.size(),
                                 write_error)) {
            std::fprintf(err, "%s: %s: %s\n", examine_program_name, options->output.c_str(),
                         write_error.c_str());
            status = examine_damaged;
        }
        std::fputs(text.c_str(), out);
    }
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        std::fprintf(err, "%s: cannot write the output: %s\n", examine_program_name,
                     std::strerror(errno));
        return examine_damaged;
    }
    return status;
}

}  // namespace vorska
