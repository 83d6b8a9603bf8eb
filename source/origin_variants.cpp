#include "source/origin_variants.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "module/byte_io.h"

namespace vorska {
namespace {

constexpr char cr = '\r';
constexpr char lf = '\n';
constexpr char ctrl_z = '\x1A';
constexpr std::string_view line_end = "\r\n";
constexpr std::size_t org_word_length = 4;  // "ORG" and a blank or a tab
constexpr std::size_t read_chunk = 64 * 1024;
constexpr std::size_t flush_threshold = 64 * 1024;

// The copy as a state machine fed with source bytes.  Output common to all
// variants collects in `out`; the ORG line, once found, is kept apart as its
// first word and the place in `out` where it belongs.  The blanks and tabs
// before a first word go to `out` at once, being the same in every variant
// whether the line is the ORG line or not, so that only the four characters
// of the word are ever held back, however long the line.
struct VariantCopy {
    std::string out;
    bool ended = false;         // a Ctrl-Z was seen
    bool pending_cr = false;    // a CR whose successor is not yet known
    bool line_started = false;  // a character of the current line was delivered
    bool line_cr_seen = false;  // the current line's first CR was delivered
    bool org_pending = true;    // the ORG line is still to be found
    bool deciding = true;       // the current line may still be the ORG line
    bool skipping = false;      // the rest of the ORG line is being dropped
    bool lead_done = false;     // the first word of the current line has begun
    std::string held;           // the first word's characters while deciding
    bool org_found = false;
    std::string org_prefix;  // the ORG line's word and its blank or tab
    std::size_t org_offset = 0;
    std::size_t line = 1;      // number of the current line while the ORG line is searched
    std::size_t org_line = 0;  // number of the ORG line once found
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_org_word(std::string_view word)
{
    return ascii_upper(word[0]) == 'O' && ascii_upper(word[1]) == 'R' &&
           ascii_upper(word[2]) == 'G' && is_blank(word[3]);
}

void end_line(VariantCopy& copy)
{
    if (copy.skipping) {
        copy.skipping = false;
    } else {
        copy.out += copy.held;
        copy.out += line_end;
    }
    copy.held.clear();
    copy.line_started = false;
    copy.line_cr_seen = false;
    if (copy.org_pending) {
        ++copy.line;
    }
    copy.deciding = copy.org_pending;
    copy.lead_done = false;
}

// Takes one character of the current line, after the CR LF rule.
void deliver(VariantCopy& copy, char c)
{
    copy.line_started = true;
    if (c == cr && !copy.line_cr_seen) {
        copy.line_cr_seen = true;
        c = ' ';
    }
    if (copy.skipping) {
        return;
    }
    if (!copy.deciding) {
        copy.out += c;
        return;
    }
    if (!copy.lead_done) {
        if (is_blank(c)) {
            copy.out += c;
            return;
        }
        copy.lead_done = true;
    }
    copy.held += c;
    if (copy.held.size() < org_word_length) {
        return;
    }
    copy.deciding = false;
    if (is_org_word(copy.held)) {
        copy.org_found = true;
        copy.org_pending = false;
        copy.org_line = copy.line;
        copy.org_prefix = copy.held;
        copy.org_offset = copy.out.size();
        copy.held.clear();
        copy.skipping = true;
    } else {
        copy.out += copy.held;
        copy.held.clear();
    }
}

constexpr std::size_t break_block = 16;

bool is_line_break(char c)
{
    return c == cr || c == lf || c == ctrl_z;
}

// A bit for each CR, LF and Ctrl-Z among the 16 bytes of `data` from `from`
// on (fewer at the end of `size`), bit 0 for the byte at `from`.
unsigned break_mask(const char* data, std::size_t from, std::size_t size)
{
#if defined(__SSE2__)
    if (from + break_block <= size) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(cr)),
                                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8(lf))),
                                          _mm_cmpeq_epi8(bytes, _mm_set1_epi8(ctrl_z)));
        return static_cast<unsigned>(_mm_movemask_epi8(hits));
    }
#endif
    unsigned mask = 0;
    for (std::size_t k = from; k < size && k < from + break_block; ++k) {
        if (is_line_break(data[k])) {
            mask |= 1U << (k - from);
        }
    }
    return mask;
}

// Gives the CRs, LFs and Ctrl-Zs of a text in order, a block at a time.
struct BreakScanner {
    const char* data;
    std::size_t size;
    std::size_t block_start;
    unsigned mask;  // the breaks of the current block not given yet
};

BreakScanner scan_breaks(const char* data, std::size_t from, std::size_t size)
{
    return BreakScanner{data, size, from, break_mask(data, from, size)};
}

// The index of the next break, or the size of the text when there is none.
std::size_t next_break(BreakScanner& scan)
{
    while (scan.mask == 0) {
        scan.block_start += break_block;
        if (scan.block_start >= scan.size) {
            scan.block_start = scan.size;
            return scan.size;
        }
        scan.mask = break_mask(scan.data, scan.block_start, scan.size);
    }
    const auto bit = static_cast<std::size_t>(__builtin_ctz(scan.mask));
    scan.mask &= scan.mask - 1;
    return scan.block_start + bit;
}

// Text that passes unchanged, as a range of the input.
struct PlainText {
    std::size_t start;
    std::size_t stop;  // where the byte-by-byte rules take over again
};

// In the copying state (no ORG test, nothing dropped, no CR held back) the
// text up to the next line break passes unchanged; once the ORG line is
// written, so do whole lines, a CR LF end staying CR LF and a lone LF
// becoming CR LF.  Copies lines that end with a lone LF into the output and
// gives the plain text from there on, which the caller copies.
PlainText take_plain_text(VariantCopy& copy, const char* data, std::size_t from, std::size_t size)
{
    BreakScanner scan = scan_breaks(data, from, size);
    std::size_t start = from;  // of the text not yet copied
    std::size_t line_start = from;
    std::size_t stop = next_break(scan);
    while (!copy.org_pending && stop < size) {
        if (data[stop] == cr && stop + 1 < size && data[stop + 1] == lf) {
            next_break(scan);  // the LF
            line_start = stop + 2;
        } else if (data[stop] == lf) {
            copy.out.append(data + start, stop - start);
            copy.out += line_end;
            start = line_start = stop + 1;
        } else {
            break;
        }
        stop = next_break(scan);
    }
    if (line_start > from) {  // whole lines went by: the current one is new
        copy.line_started = false;
        copy.line_cr_seen = false;
        copy.lead_done = false;
    }
    copy.line_started = copy.line_started || stop > line_start;
    return PlainText{start, stop};
}

// Plain text at least this long goes to `pass` instead of into the output.
constexpr std::size_t pass_threshold = 4096;

// Feeds `size` bytes of the source to `copy`.  A long piece of plain text is
// handed to `pass(text)`, which must first write out what `copy` holds and
// then the text, unchanged, to every variant.
template <typename Pass>
void feed(VariantCopy& copy, const char* data, std::size_t size, Pass&& pass)
{
    for (std::size_t i = 0; i < size && !copy.ended; ++i) {
        if (!copy.deciding && !copy.skipping && !copy.pending_cr) {
            const PlainText plain = take_plain_text(copy, data, i, size);
            const std::string_view text(data + plain.start, plain.stop - plain.start);
            if (text.size() >= pass_threshold) {
                pass(text);
            } else {
                copy.out += text;
            }
            i = plain.stop;
            if (i == size) {
                break;
            }
        }
        const char c = data[i];
        if (c == ctrl_z) {
            copy.ended = true;
            break;
        }
        if (copy.pending_cr) {
            copy.pending_cr = false;
            if (c == lf) {
                end_line(copy);
                continue;
            }
            deliver(copy, cr);
        }
        if (c == cr) {
            copy.pending_cr = true;
        } else if (c == lf) {
            end_line(copy);
        } else if (!copy.deciding && !copy.skipping && copy.line_started) {
            copy.out += c;  // the common case, kept short
        } else {
            deliver(copy, c);
        }
    }
}

void finish(VariantCopy& copy)
{
    if (copy.pending_cr) {
        copy.pending_cr = false;
        deliver(copy, cr);
    }
    if (copy.line_started) {
        end_line(copy);
    }
}

// Hands what `copy` has collected to `write(variant, text)`, the ORG line
// with each variant's operand, and empties it.
template <typename Write>
bool drain(VariantCopy& copy, std::span<const std::string_view> operands, Write&& write)
{
    std::string_view out(copy.out);
    if (copy.org_found) {
        const std::string_view before = out.substr(0, copy.org_offset);
        for (std::size_t v = 0; v < operands.size(); ++v) {
            std::string line = copy.org_prefix;
            line += operands[v];
            line += line_end;
            if (!write(v, before) || !write(v, std::string_view(line))) {
                return false;
            }
        }
        out.remove_prefix(copy.org_offset);
        copy.org_found = false;
    }
    for (std::size_t v = 0; v < operands.size(); ++v) {
        if (!write(v, out)) {
            return false;
        }
    }
    copy.out.clear();
    return true;
}

bool is_word_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '$' || c == '?' || c == '@';
}

// Looks for the word ORG outside comments and strings, line by line, in the
// text the copy reads; only a line the copy did not take is of interest.
struct OtherFormScan {
    std::size_t line = 1;
    std::size_t found_line = 0;
    char quote = 0;          // the quote of the open string, or 0
    bool comment = false;    // a ';' was passed on this line
    char previous = '\n';    // the character before the current one
    std::string word;        // the current word's first characters
    bool word_long = false;  // the current word has more than three characters
};

void end_word(OtherFormScan& scan)
{
    if (!scan.word_long && scan.word.size() == 3 && scan.found_line == 0 &&
        ascii_upper(scan.word[0]) == 'O' && ascii_upper(scan.word[1]) == 'R' &&
        ascii_upper(scan.word[2]) == 'G') {
        scan.found_line = scan.line;
    }
    scan.word.clear();
    scan.word_long = false;
}

void scan_other_form(OtherFormScan& scan, const char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size && scan.found_line == 0; ++i) {
        const char c = data[i];
        if (c == ctrl_z) {
            break;
        }
        const bool in_text = scan.quote == 0 && !scan.comment;
        if (in_text && is_word_char(c)) {
            if (scan.word.size() < 3) {
                scan.word += c;
            } else {
                scan.word_long = true;
            }
        } else {
            if (!scan.word.empty() || scan.word_long) {
                end_word(scan);
            }
            if (c == lf) {
                ++scan.line;
                scan.quote = 0;
                scan.comment = false;
            } else if (scan.quote != 0) {
                scan.quote = c == scan.quote ? 0 : scan.quote;
            } else if (!scan.comment) {
                if (c == ';') {
                    scan.comment = true;
                } else if (c == '"' || (c == '\'' && !is_word_char(scan.previous))) {
                    scan.quote = c;  // AF' names a register, not a string
                }
            }
        }
        scan.previous = c;
    }
}

// Creates or empties the file of `variant`, or creates it only where no
// file has its name; null when that fails.
FilePtr open_variant(const OriginVariant& variant)
{
    if (!variant.create_exclusively) {
        return FilePtr(std::fopen(variant.path, "wb"));
    }
    const int fd = ::open(variant.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
    }
    return FilePtr(file);
}

// The open variants of one copy, with their operands.
struct VariantFiles {
    std::vector<FilePtr> files;
    std::vector<std::string> operand_texts;
    std::vector<std::string_view> operands;
};

bool open_variants(std::span<const OriginVariant> variants, VariantFiles& out)
{
    for (const OriginVariant& variant : variants) {
        if (variant.page > highest_origin_page) {
            return false;
        }
    }
    out.files.reserve(variants.size());
    out.operand_texts.reserve(variants.size());
    for (const OriginVariant& variant : variants) {
        out.files.push_back(open_variant(variant));
        if (!out.files.back()) {
            return false;
        }
        out.operand_texts.push_back(origin_operand(variant.page));
    }
    out.operands.assign(out.operand_texts.begin(), out.operand_texts.end());
    return true;
}

bool close_variants(VariantFiles& variants)
{
    bool ok = true;
    for (FilePtr& file : variants.files) {
        ok = close_checked(file.release()) && ok;
    }
    return ok;
}

// Copies the source given by `read(chunk, size)` (bytes delivered, 0 at
// its end, or -1 on a read error) to the open variants.
template <typename Read>
bool copy_source(VariantFiles& variants, OrgLine& org, Read&& read)
{
    const auto write = [&variants](std::size_t v, std::string_view text) {
        return write_bytes(variants.files[v].get(), text.data(), text.size());
    };
    const std::span<const std::string_view> operands(variants.operands);
    VariantCopy copy;
    OtherFormScan scan;
    bool ok = true;
    const auto pass = [&](std::string_view text) {
        ok = ok && drain(copy, operands, write);
        for (std::size_t v = 0; v < operands.size(); ++v) {
            ok = ok && write(v, text);
        }
    };
    try {
        copy.out.reserve(flush_threshold + 2 * read_chunk);
        while (ok && !copy.ended) {
            const char* data = nullptr;
            const long got = read(data);
            if (got < 0) {
                ok = false;
                break;
            }
            if (got == 0) {
                break;
            }
            const auto size = static_cast<std::size_t>(got);
            if (copy.org_pending) {
                scan_other_form(scan, data, size);
            }
            feed(copy, data, size, pass);
            if (copy.out.size() >= flush_threshold) {
                ok = drain(copy, operands, write);
            }
        }
        finish(copy);
        ok = ok && drain(copy, operands, write);
    } catch (const std::bad_alloc&) {
        ok = false;  // a line longer than the memory to hold it
    }
    org = OrgLine{};
    org.found = copy.org_line != 0;
    org.line = copy.org_line;
    if (!org.found) {
        if (!scan.word.empty()) {
            end_word(scan);
        }
        org.other_form_line = scan.found_line;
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
    FilePtr source(std::fopen(source_path, "rb"));
    if (!source) {
        return false;
    }
    VariantFiles files;
    if (!open_variants(variants, files)) {
        return false;
    }
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[read_chunk]);
    if (!chunk) {
        return false;
    }
    bool at_end = false;
    bool ok = copy_source(files, org, [&](const char*& data) -> long {
        if (at_end) {
            return 0;
        }
        const std::size_t got = std::fread(chunk.get(), 1, read_chunk, source.get());
        if (got < read_chunk) {
            at_end = true;
            if (std::ferror(source.get()) != 0) {
                return -1;
            }
        }
        data = chunk.get();
        return static_cast<long>(got);
    });
    source.reset();
    return close_variants(files) && ok;
}

bool write_origin_variants(std::span<const std::uint8_t> source,
                           std::span<const OriginVariant> variants, OrgLine& org)
{
    org = OrgLine{};
    VariantFiles files;
    if (!open_variants(variants, files)) {
        return false;
    }
    std::size_t at = 0;
    bool ok = copy_source(files, org, [&](const char*& data) -> long {
        const std::size_t got = std::min(read_chunk, source.size() - at);
        data = reinterpret_cast<const char*>(source.data()) + at;
        at += got;
        return static_cast<long>(got);
    });
    return close_variants(files) && ok;
}

std::vector<std::string> make_origin_variants(std::string_view source,
                                              std::span<const std::string_view> operands)
{
    std::vector<std::string> texts(operands.size());
    const auto append = [&texts](std::size_t v, std::string_view text) {
        texts[v] += text;
        return true;
    };
    VariantCopy copy;
    feed(copy, source.data(), source.size(), [&](std::string_view text) {
        drain(copy, operands, append);
        for (std::size_t v = 0; v < operands.size(); ++v) {
            append(v, text);
        }
    });
    finish(copy);
    drain(copy, operands, append);
    return texts;
}

}  // namespace vorska
