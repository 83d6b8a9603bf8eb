#include "source/origin_variants.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>

#include "system/descriptor.h"

namespace vorska {
namespace {

constexpr char cr = '\r';
constexpr char lf = '\n';
constexpr char ctrl_z = '\x1A';
constexpr char blank = ' ';
constexpr char tab = '\t';
constexpr std::string_view line_end = "\r\n";
constexpr std::string_view org_word = "ORG";
constexpr std::size_t org_word_length = 4;  // "ORG" and a blank or a tab
constexpr std::size_t read_chunk = 64 * 1024;
// The text common to all variants is written out once it holds this much.
constexpr std::size_t flush_threshold = 64 * 1024;
constexpr mode_t variant_mode = 0666;  // less the umask, as for any new file

bool is_blank(char c)
{
    return c == blank || c == tab;
}

char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// True when `word` is ORG in any case.
bool equals_org(std::string_view word)
{
    return word.size() == org_word.size() && ascii_upper(word[0]) == org_word[0] &&
           ascii_upper(word[1]) == org_word[1] && ascii_upper(word[2]) == org_word[2];
}

// ---------------------------------------------------------------------------
// The word ORG in a line the rule does not take: outside comments and
// strings, as a whole word, not followed by ':' (a label's name).

// Characters of a name; '$' is not one, being a hex prefix and the current
// address.
bool is_word_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '?' || c == '@';
}

struct OrgWordScan {
    std::size_t found_line = 0;  // the first line that holds the word, 0 while none does
    char quote = 0;              // the quote of the open string, or 0
    bool comment = false;        // a ';' was passed on this line
    char previous = lf;          // the character before the current one
    char word[3];                // the current word's first characters
    std::size_t word_size = 0;
    bool word_long = false;  // the current word has more than three characters
};

// Ends the current word at `next`, the character after it.
void end_word(OrgWordScan& scan, std::size_t line, char next)
{
    if (!scan.word_long && next != ':' && equals_org(std::string_view(scan.word, scan.word_size))) {
        scan.found_line = line;
    }
    scan.word_size = 0;
    scan.word_long = false;
}

// Takes `c`, the next character of line `line`.
void scan_org_word(OrgWordScan& scan, char c, std::size_t line)
{
    if (scan.found_line != 0 || scan.comment) {
        return;
    }
    if (scan.quote != 0) {
        if (c == scan.quote) {
            scan.quote = 0;
            scan.previous = c;
        }
        return;
    }
    if (is_word_char(c)) {
        if (scan.word_size < sizeof scan.word) {
            scan.word[scan.word_size++] = c;
        } else {
            scan.word_long = true;
        }
    } else {
        if (scan.word_size > 0) {
            end_word(scan, line, c);
        }
        if (c == ';') {
            scan.comment = true;
        } else if (c == '"' || (c == '\'' && !is_word_char(scan.previous))) {
            scan.quote = c;  // AF' names a register, not a string
        }
    }
    scan.previous = c;
}

void end_scan_line(OrgWordScan& scan, std::size_t line)
{
    if (scan.found_line == 0) {
        end_word(scan, line, lf);
    }
    scan.quote = 0;
    scan.comment = false;
    scan.previous = lf;
}

// ---------------------------------------------------------------------------
// The copy: the source's bytes in, one at a time; out, the text common to
// all variants, and each variant's ORG line where it belongs.  Nothing of a
// line is held but the four characters that decide whether it is the ORG
// line.

// Where the copy stands in the current line.
enum class LineState {
    start,       // nothing of the line taken yet
    lead,        // blanks and tabs before the first word, while the ORG line is searched
    first_word,  // the first word's characters, held until four decide
    rest,        // the rest of the line, copied as it stands
    org_rest,    // the rest of the ORG line, dropped
};

// Where the variants go: `common(text)` writes text to every variant,
// `own(v, text)` to variant v alone; each gives false when a write failed.
struct VariantSink {
    std::function<bool(std::string_view)> common;
    std::function<bool(std::size_t, std::string_view)> own;
};

struct VariantCopy {
    std::span<const std::string_view> operands;
    const VariantSink* sink = nullptr;
    std::string out;  // common text not yet written
    bool ok = true;   // every write so far succeeded

    bool searching = true;  // the ORG line is still to be found
    LineState state = LineState::start;
    char held[org_word_length]{};  // the first word's characters in `first_word`
    std::size_t held_size = 0;
    bool line_cr_seen = false;  // the current line's first lone CR was taken
    bool pending_cr = false;    // a CR whose successor is not yet known
    bool ended = false;         // a Ctrl-Z was seen
    std::size_t line = 1;       // number of the current line while searching
    std::size_t org_line = 0;   // the ORG line's number once found
    OrgWordScan other;
};

// Writes out the common text held.
void flush(VariantCopy& copy)
{
    if (!copy.out.empty()) {
        copy.ok = copy.ok && copy.sink->common(copy.out);
        copy.out.clear();
    }
}

// The ORG line, its first word and the blank or tab after it in `copy.held`:
// the kept prefix and each variant's operand.
void write_org_line(VariantCopy& copy)
{
    const std::string_view lead_and_word(copy.held, org_word_length);
    copy.out += lead_and_word;
    flush(copy);
    for (std::size_t v = 0; v < copy.operands.size() && copy.ok; ++v) {
        copy.ok = copy.sink->own(v, copy.operands[v]) && copy.sink->own(v, line_end);
    }
    copy.org_line = copy.line;
    copy.searching = false;
    copy.state = LineState::org_rest;
}

// Takes `c`, the next character of the current line as the text rules
// deliver it.
void take_char(VariantCopy& copy, char c)
{
    if (copy.state == LineState::org_rest) {
        return;
    }
    if (!copy.searching) {
        copy.out += c;
        copy.state = LineState::rest;
        return;
    }
    scan_org_word(copy.other, c, copy.line);
    if (copy.state == LineState::start || copy.state == LineState::lead) {
        if (is_blank(c)) {
            copy.out += c;
            copy.state = LineState::lead;
            return;
        }
        copy.state = LineState::first_word;
    }
    if (copy.state == LineState::first_word) {
        copy.held[copy.held_size++] = c;
        if (copy.held_size < org_word_length) {
            return;
        }
        copy.held_size = 0;
        const std::string_view word(copy.held, org_word_length);
        if (equals_org(word.substr(0, org_word.size())) && is_blank(word.back())) {
            write_org_line(copy);
            return;
        }
        copy.out += word;
        copy.state = LineState::rest;
        return;
    }
    copy.out += c;
}

// A CR not followed by LF: the first of a line becomes a blank.
void take_lone_cr(VariantCopy& copy)
{
    const char c = copy.line_cr_seen ? cr : blank;
    copy.line_cr_seen = true;
    take_char(copy, c);
}

void end_line(VariantCopy& copy)
{
    if (copy.state != LineState::org_rest) {
        copy.out.append(copy.held, copy.held_size);
        copy.out += line_end;
    }
    copy.held_size = 0;
    copy.state = LineState::start;
    copy.line_cr_seen = false;
    if (copy.searching) {
        end_scan_line(copy.other, copy.line);
        ++copy.line;
    }
    if (copy.out.size() >= flush_threshold) {
        flush(copy);
    }
}

// Feeds the source's bytes `text` to `copy`.
void feed(VariantCopy& copy, std::string_view text)
{
    for (const char c : text) {
        if (copy.ended) {
            return;
        }
        if (copy.pending_cr) {
            copy.pending_cr = false;
            if (c == lf) {
                end_line(copy);  // CR LF is one line end
                continue;
            }
            take_lone_cr(copy);
        }
        if (c == ctrl_z) {
            copy.ended = true;
        } else if (c == cr) {
            copy.pending_cr = true;
        } else if (c == lf) {
            end_line(copy);
        } else {
            take_char(copy, c);
        }
    }
    if (copy.out.size() >= flush_threshold) {
        flush(copy);
    }
}

// Ends the copy at the end of the source and writes out what it holds;
// false when a write failed.
bool finish(VariantCopy& copy, OrgLine& org)
{
    if (copy.pending_cr) {
        copy.pending_cr = false;
        take_lone_cr(copy);
    }
    if (copy.state != LineState::start) {
        end_line(copy);
    } else if (copy.searching) {
        end_scan_line(copy.other, copy.line);
    }
    flush(copy);
    org = OrgLine{};
    org.found = copy.org_line != 0;
    org.line = copy.org_line;
    org.other_form_line = org.found ? 0 : copy.other.found_line;
    return copy.ok;
}

// ---------------------------------------------------------------------------
// The files.

// The open variants of one copy, with their operands.
struct VariantFiles {
    std::vector<Descriptor> files;
    std::vector<std::string> operand_texts;
    std::vector<std::string_view> operands;
    VariantSink sink;
};

// Opens the files of `variants` in order, each created or emptied, or
// created only where no file has its name; false when a page is out of
// range (before any file is opened) or a file can't be opened.
bool open_variants(std::span<const OriginVariant> variants, VariantFiles& out)
{
    for (const OriginVariant& variant : variants) {
        if (variant.page > highest_origin_page) {
            return false;
        }
    }
    out.files.reserve(variants.size());
    for (const OriginVariant& variant : variants) {
        const int how = variant.create_exclusively ? O_EXCL : O_TRUNC;
        out.files.emplace_back(
            ::open(variant.path, O_WRONLY | O_CREAT | O_CLOEXEC | how, variant_mode));
        if (out.files.back().fd < 0) {
            return false;
        }
        out.operand_texts.push_back(origin_operand(variant.page));
    }
    out.operands.assign(out.operand_texts.begin(), out.operand_texts.end());
    std::vector<Descriptor>& files = out.files;
    out.sink.common = [&files](std::string_view text) {
        for (const Descriptor& file : files) {
            if (!write_all(file.fd, text.data(), text.size())) {
                return false;
            }
        }
        return true;
    };
    out.sink.own = [&files](std::size_t v, std::string_view text) {
        return write_all(files[v].fd, text.data(), text.size());
    };
    return true;
}

bool close_variants(VariantFiles& variants)
{
    bool ok = true;
    for (Descriptor& file : variants.files) {
        ok = file.close() && ok;
    }
    return ok;
}

}  // namespace

std::string origin_operand(unsigned page)
{
    char operand[8];
    std::snprintf(operand, sizeof operand, "#%02X00", page & highest_origin_page);
    return operand;
}

bool write_origin_variants(const char* source_path, std::span<const OriginVariant> variants,
                           OrgLine& org)
{
    org = OrgLine{};
    Descriptor source(::open(source_path, O_RDONLY | O_CLOEXEC));
    if (source.fd < 0) {
        return false;
    }
    VariantFiles files;
    if (!open_variants(variants, files)) {
        return false;
    }
    const std::unique_ptr<char[]> chunk(new (std::nothrow) char[read_chunk]);
    if (!chunk) {
        return false;
    }
    VariantCopy copy;
    copy.operands = files.operands;
    copy.sink = &files.sink;
    long got = 0;
    while (copy.ok && !copy.ended && (got = read_some(source.fd, chunk.get(), read_chunk)) > 0) {
        feed(copy, std::string_view(chunk.get(), static_cast<std::size_t>(got)));
    }
    const bool copied = finish(copy, org) && got >= 0;
    source.close();
    return close_variants(files) && copied;
}

bool write_origin_variants(std::span<const std::uint8_t> source,
                           std::span<const OriginVariant> variants, OrgLine& org)
{
    org = OrgLine{};
    VariantFiles files;
    if (!open_variants(variants, files)) {
        return false;
    }
    VariantCopy copy;
    copy.operands = files.operands;
    copy.sink = &files.sink;
    feed(copy, std::string_view(reinterpret_cast<const char*>(source.data()), source.size()));
    const bool copied = finish(copy, org);
    return close_variants(files) && copied;
}

std::vector<std::string> make_origin_variants(std::string_view source,
                                              std::span<const std::string_view> operands)
{
    std::vector<std::string> texts(operands.size());
    VariantSink sink;
    sink.common = [&texts](std::string_view text) {
        for (std::string& variant : texts) {
            variant += text;
        }
        return true;
    };
    sink.own = [&texts](std::size_t v, std::string_view text) {
        texts[v] += text;
        return true;
    };
    VariantCopy copy;
    copy.operands = operands;
    copy.sink = &sink;
    feed(copy, source);
    OrgLine org;
    finish(copy, org);
    return texts;
}

}  // namespace vorska
