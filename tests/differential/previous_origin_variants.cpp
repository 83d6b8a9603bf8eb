#include "source/origin_variants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vorska::previous {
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
constexpr std::size_t flush_threshold = 32 * 1024;
// Copied text at least this long goes from the source straight to the files.
constexpr std::size_t pass_threshold = 4096;
// Pieces of such text held at once.
constexpr std::size_t max_directs = 4;

bool is_blank(char c)
{
    return c == blank || c == tab;
}

char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_org(std::string_view word)
{
    return word.size() == org_word.size() && ascii_upper(word[0]) == org_word[0] &&
           ascii_upper(word[1]) == org_word[1] && ascii_upper(word[2]) == org_word[2];
}

// ---------------------------------------------------------------------------
// Events: the bytes where the text rules act.  A Ctrl-Z; a CR that is not
// followed by LF (or is the last byte, its successor unknown); and an LF,
// either every LF (while lines are examined one by one) or only an LF that
// does not end a CR LF pair (while whole lines pass as they stand).  All
// other bytes, a CR LF pair included, are copied unchanged.

constexpr std::size_t event_block = 64;

#if defined(__SSE2__)
// The bytes an event is made of, in every lane.
struct EventBytes {
    __m128i crs = _mm_set1_epi8(cr);
    __m128i lfs = _mm_set1_epi8(lf);
    __m128i ends = _mm_set1_epi8(ctrl_z);
};

// The events among the 16 bytes at `at`, one byte per event; reads the
// bytes before and after them too.
inline __m128i block_events(const EventBytes& bytes_of, const char* at, bool every_lf)
{
    const auto load = [](const char* from) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    };
    const __m128i bytes = load(at);
    const __m128i next_is_lf = _mm_cmpeq_epi8(load(at + 1), bytes_of.lfs);
    const __m128i lone_cr = _mm_andnot_si128(next_is_lf, _mm_cmpeq_epi8(bytes, bytes_of.crs));
    __m128i lfs = _mm_cmpeq_epi8(bytes, bytes_of.lfs);
    if (!every_lf) {
        lfs = _mm_andnot_si128(_mm_cmpeq_epi8(load(at - 1), bytes_of.crs), lfs);
    }
    return _mm_or_si128(_mm_or_si128(lone_cr, lfs), _mm_cmpeq_epi8(bytes, bytes_of.ends));
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// True when the processor has AVX2.
bool has_avx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// The events among the 64 bytes at `at` as `block_events` finds them, 32
// bytes at a time.
__attribute__((target("avx2"))) std::uint64_t wide_block_events(const char* at, bool every_lf)
{
    const __m256i crs = _mm256_set1_epi8(cr);
    const __m256i lfs = _mm256_set1_epi8(lf);
    const __m256i ends = _mm256_set1_epi8(ctrl_z);
    std::uint64_t events = 0;
    for (std::size_t half = 0; half < event_block; half += 32) {
        const char* from = at + half;
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 1));
        const __m256i lone_cr =
            _mm256_andnot_si256(_mm256_cmpeq_epi8(next, lfs), _mm256_cmpeq_epi8(bytes, crs));
        __m256i line_ends = _mm256_cmpeq_epi8(bytes, lfs);
        if (!every_lf) {
            const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from - 1));
            line_ends = _mm256_andnot_si256(_mm256_cmpeq_epi8(before, crs), line_ends);
        }
        const __m256i found =
            _mm256_or_si256(_mm256_or_si256(lone_cr, line_ends), _mm256_cmpeq_epi8(bytes, ends));
        events |=
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(found)))
            << half;
    }
    return events;
}
#endif

// A bit for each event among the 64 bytes of `data` from `base` on (fewer
// at the end of `size`), bit 0 for the byte at `base`.  The scan started at
// `from`, where an LF is never the second byte of a pair.
std::uint64_t event_mask(const char* data, std::size_t base, std::size_t from, std::size_t size,
                         bool every_lf)
{
#if defined(__SSE2__)
    // Away from the scan's start and the text's end, 16 bytes at a time,
    // and at once past a block without an event.
    if (base > from && base + event_block < size) {
        const char* at = data + base;
#if defined(__x86_64__) && defined(__GNUC__)
        if (has_avx2()) {
            return wide_block_events(at, every_lf);
        }
#endif
        const EventBytes bytes_of;
        const __m128i e0 = block_events(bytes_of, at, every_lf);
        const __m128i e1 = block_events(bytes_of, at + 16, every_lf);
        const __m128i e2 = block_events(bytes_of, at + 32, every_lf);
        const __m128i e3 = block_events(bytes_of, at + 48, every_lf);
        const __m128i any = _mm_or_si128(_mm_or_si128(e0, e1), _mm_or_si128(e2, e3));
        if (_mm_movemask_epi8(any) == 0) {
            return 0;
        }
        const auto bits = [](__m128i events) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(events)));
        };
        return bits(e0) | bits(e1) << 16 | bits(e2) << 32 | bits(e3) << 48;
    }
#endif
    std::uint64_t events = 0;
    for (std::size_t k = base; k < size && k < base + event_block; ++k) {
        const char c = data[k];
        const bool event = c == ctrl_z || (c == cr && (k + 1 == size || data[k + 1] != lf)) ||
                           (c == lf && (every_lf || k == from || data[k - 1] != cr));
        events |= static_cast<std::uint64_t>(event) << (k - base);
    }
    return events;
}

// Gives the events of a text in order, a block at a time.
struct EventScan {
    const char* data;
    std::size_t from;
    std::size_t size;
    bool every_lf;
    std::size_t block;   // start of the current block
    std::uint64_t mask;  // the events of the current block not given yet
};

EventScan scan_events(const char* data, std::size_t from, std::size_t size, bool every_lf)
{
    return EventScan{data,     from, size,
                     every_lf, from, event_mask(data, from, from, size, every_lf)};
}

// The index of the next event, or the size of the text when there is none.
std::size_t next_event(EventScan& scan)
{
    while (scan.mask == 0) {
        scan.block += event_block;
        if (scan.block >= scan.size) {
            scan.block = scan.size;
            return scan.size;
        }
        scan.mask = event_mask(scan.data, scan.block, scan.from, scan.size, scan.every_lf);
    }
    const auto bit = static_cast<std::size_t>(__builtin_ctzll(scan.mask));
    scan.mask &= scan.mask - 1;
    return scan.block + bit;
}

// ---------------------------------------------------------------------------
// The word ORG in a line the rule does not take: outside comments and
// strings, as a whole word.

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

// Ends the current word at `next`, the character after it; a word followed
// by ':' is a label's name.
void end_word(OrgWordScan& scan, std::size_t line, char next)
{
    if (!scan.word_long && next != ':' && equals_org(std::string_view(scan.word, scan.word_size))) {
        scan.found_line = line;
    }
    scan.word_size = 0;
    scan.word_long = false;
}

// Takes `text`, characters of line `line`.
void scan_org_word(OrgWordScan& scan, std::string_view text, std::size_t line)
{
    for (std::size_t i = 0; i < text.size() && scan.found_line == 0 && !scan.comment; ++i) {
        if (scan.quote != 0) {
            const std::size_t close = text.find(scan.quote, i);
            if (close == std::string_view::npos) {
                return;  // the string goes on
            }
            i = close;
            scan.previous = scan.quote;
            scan.quote = 0;
            continue;
        }
        const char c = text[i];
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
// The copy: source bytes in, the text common to all variants out, with the
// ORG line kept apart as its first word and the place in `out` where it
// belongs.  Nothing of a line is held but the four characters that decide
// whether it is the ORG line: long text stays in the source's buffer as a
// direct piece, and `out` is written out before it is full.

// Where the copy stands in the current line.
enum class LineState {
    start,       // nothing of the line taken yet
    lead,        // blanks and tabs before the first word, while the ORG line is searched
    first_word,  // the first word's characters, held in `held` until four decide
    rest,        // the rest of the line, copied as it stands
    org_rest,    // the rest of the ORG line, dropped
};

// `out` is written out once it holds this much; a piece put into it is
// shorter than `pass_threshold`, and a line end may follow.
constexpr std::size_t out_capacity = flush_threshold + pass_threshold + line_end.size();

struct VariantCopy {
    char out[out_capacity];  // text for every variant, not yet written
    std::size_t out_size = 0;
    // Long text left in the source's buffer: each piece goes after the
    // first `out_offset` bytes of `out`.
    struct Direct {
        std::size_t out_offset;
        std::string_view text;
    };
    Direct directs[max_directs];
    std::size_t direct_count = 0;

    bool searching = true;  // the ORG line is still to be found
    LineState state = LineState::start;
    char held[org_word_length];  // the first word's characters in `first_word`
    std::size_t held_size = 0;
    bool line_cr_seen = false;      // the current line's first lone CR was taken
    std::size_t cr_check_from = 0;  // in the current input, where a line end would reset it
    bool carry_cr = false;          // the input ended with a CR whose successor is not yet known
    bool ended = false;             // a Ctrl-Z was seen
    std::size_t line = 1;           // number of the current line while searching

    bool org_unwritten = false;         // the ORG line is held, not yet written
    char org_prefix[org_word_length];   // its first word and the blank or tab after it
    std::size_t org_offset = 0;         // where it belongs in `out`
    std::size_t org_after_directs = 0;  // the direct pieces that come before it
    std::size_t org_line = 0;           // its number once found
    OrgWordScan other;
};

// Puts `text` (shorter than `pass_threshold`) into `out`.
void put(VariantCopy& copy, std::string_view text)
{
    std::memcpy(copy.out + copy.out_size, text.data(), text.size());
    copy.out_size += text.size();
}

// Passes on `text` for every variant: long text as a direct piece, the rest
// into `out`; calls `flush()`, which must write out what `copy` holds, once
// `out` holds `flush_threshold` bytes or `max_directs` pieces are held.
template <typename Flush>
void emit(VariantCopy& copy, std::string_view text, Flush& flush)
{
    if (text.size() >= pass_threshold) {
        copy.directs[copy.direct_count++] = VariantCopy::Direct{copy.out_size, text};
    } else {
        put(copy, text);
    }
    if (copy.out_size >= flush_threshold || copy.direct_count == max_directs) {
        flush();
    }
}

// Takes the first-word character `c`; true when the line became the ORG
// line.
template <typename Flush>
bool take_first_word_char(VariantCopy& copy, char c, Flush& flush)
{
    copy.held[copy.held_size++] = c;
    if (copy.held_size < org_word_length) {
        return false;
    }
    copy.held_size = 0;
    const std::string_view word(copy.held, org_word_length);
    if (equals_org(word.substr(0, org_word.size())) && is_blank(word.back())) {
        std::memcpy(copy.org_prefix, copy.held, org_word_length);
        copy.org_unwritten = true;
        copy.org_offset = copy.out_size;
        copy.org_after_directs = copy.direct_count;
        copy.org_line = copy.line;
        copy.searching = false;
        copy.state = LineState::org_rest;
        return true;
    }
    copy.state = LineState::rest;
    emit(copy, word, flush);
    return false;
}

// Takes text of the current line as the text rules deliver it (a line end
// only where whole lines pass, and then as CR LF).
template <typename Flush>
void take_text(VariantCopy& copy, std::string_view text, Flush& flush)
{
    if (text.empty() || copy.state == LineState::org_rest) {
        return;
    }
    if (!copy.searching) {
        copy.state = text.back() == lf ? LineState::start : LineState::rest;
        emit(copy, text, flush);
        return;
    }
    if (copy.other.found_line == 0) {
        scan_org_word(copy.other, text, copy.line);
    }
    std::size_t k = 0;
    while (copy.state != LineState::rest && k < text.size()) {
        if (copy.state != LineState::first_word) {
            std::size_t word = k;
            while (word < text.size() && is_blank(text[word])) {
                ++word;
            }
            if (word > k) {
                copy.state = LineState::lead;
                emit(copy, text.substr(k, word - k), flush);
                k = word;
                continue;
            }
            copy.state = LineState::first_word;
        }
        if (take_first_word_char(copy, text[k++], flush)) {
            return;  // the rest of the ORG line is dropped
        }
    }
    if (k < text.size()) {
        emit(copy, text.substr(k), flush);
    }
}

template <typename Flush>
void end_line(VariantCopy& copy, Flush& flush)
{
    if (copy.state != LineState::org_rest) {
        if (copy.held_size > 0) {
            emit(copy, std::string_view(copy.held, copy.held_size), flush);
        }
        emit(copy, line_end, flush);
    }
    copy.held_size = 0;
    copy.state = LineState::start;
    copy.line_cr_seen = false;
    if (copy.searching) {
        end_scan_line(copy.other, copy.line);
        ++copy.line;
    }
}

// Takes a CR not followed by LF; `before` is where it stands in the input.
// The first of a line becomes a blank.
template <typename Flush>
void take_lone_cr(VariantCopy& copy, const char* data, std::size_t before, Flush& flush)
{
    if (copy.line_cr_seen && before > copy.cr_check_from &&
        std::memchr(data + copy.cr_check_from, lf, before - copy.cr_check_from) != nullptr) {
        copy.line_cr_seen = false;  // a CR LF line end went by in copied text
    }
    const char c = copy.line_cr_seen ? cr : blank;
    copy.line_cr_seen = true;
    copy.cr_check_from = before + 1;
    take_text(copy, std::string_view(&c, 1), flush);
}

// Feeds `size` bytes of the source to `copy`.
template <typename Flush>
void feed(VariantCopy& copy, const char* data, std::size_t size, Flush&& flush)
{
    copy.cr_check_from = 0;
    std::size_t i = 0;
    if (copy.carry_cr && size > 0) {
        copy.carry_cr = false;
        if (data[0] == lf) {
            end_line(copy, flush);
            i = 1;
        } else {
            take_lone_cr(copy, data, 0, flush);
            copy.cr_check_from = 0;
        }
    }
    const auto every_lf = [&copy] { return copy.searching || copy.state == LineState::org_rest; };
    EventScan scan = scan_events(data, i, size, every_lf());
    while (i < size && !copy.ended) {
        if (scan.every_lf != every_lf()) {
            scan = scan_events(data, i, size, every_lf());
        }
        const std::size_t at = next_event(scan);
        if (!scan.every_lf && at < size && data[at] == lf && at - i < pass_threshold) {
            // A line with a lone LF after the ORG line, the common case of
            // LF text: the line and CR LF.
            put(copy, std::string_view(data + i, at - i));
            put(copy, line_end);
            copy.state = LineState::start;
            copy.line_cr_seen = false;
            copy.cr_check_from = i = at + 1;
            if (copy.out_size >= flush_threshold) {
                flush();
            }
            continue;
        }
        const bool pair = at < size && data[at] == lf && at > i && data[at - 1] == cr;
        take_text(copy, std::string_view(data + i, (pair ? at - 1 : at) - i), flush);
        if (at == size) {
            break;
        }
        i = at + 1;
        if (data[at] == ctrl_z) {
            copy.ended = true;
        } else if (data[at] == lf) {
            end_line(copy, flush);
            copy.cr_check_from = i;
        } else if (i == size) {
            copy.carry_cr = true;
        } else {
            take_lone_cr(copy, data, at, flush);
        }
    }
    if (copy.line_cr_seen && size > copy.cr_check_from &&
        std::memchr(data + copy.cr_check_from, lf, size - copy.cr_check_from) != nullptr) {
        copy.line_cr_seen = false;
    }
}

template <typename Flush>
void finish(VariantCopy& copy, Flush&& flush)
{
    if (copy.carry_cr) {
        copy.carry_cr = false;
        take_lone_cr(copy, nullptr, 0, flush);
    }
    if (copy.state != LineState::start) {
        end_line(copy, flush);
    } else if (copy.searching) {
        end_scan_line(copy.other, copy.line);
    }
}

constexpr std::size_t max_pieces = 2 * max_directs + 5;

// Hands what `copy` holds to `write(variant, pieces)`, in order, the ORG
// line with each variant's operand, and empties `copy`; false as soon as a
// write fails, after which nothing more is handed on.
template <typename Write>
bool write_out(VariantCopy& copy, std::span<const std::string_view> operands, Write&& write)
{
    bool ok = true;
    const std::string_view out(copy.out, copy.out_size);
    const std::string_view prefix(copy.org_prefix, org_word_length);
    for (std::size_t v = 0; v < operands.size(); ++v) {
        std::string_view pieces[max_pieces];
        std::size_t count = 0;
        std::size_t from = 0;
        for (std::size_t d = 0; d <= copy.direct_count; ++d) {
            if (copy.org_unwritten && d == copy.org_after_directs) {
                pieces[count++] = out.substr(from, copy.org_offset - from);
                pieces[count++] = prefix;
                pieces[count++] = operands[v];
                pieces[count++] = line_end;
                from = copy.org_offset;
            }
            if (d < copy.direct_count) {
                const VariantCopy::Direct& direct = copy.directs[d];
                pieces[count++] = out.substr(from, direct.out_offset - from);
                pieces[count++] = direct.text;
                from = direct.out_offset;
            }
        }
        pieces[count++] = out.substr(from);
        ok = ok && write(v, std::span<const std::string_view>(pieces, count));
    }
    copy.org_unwritten = false;
    copy.direct_count = 0;
    copy.out_size = 0;
    return ok;
}

OrgLine org_line_of(const VariantCopy& copy)
{
    OrgLine org;
    org.found = copy.org_line != 0;
    org.line = copy.org_line;
    org.other_form_line = org.found ? 0 : copy.other.found_line;
    return org;
}

// ---------------------------------------------------------------------------
// The files.

// Closes a file descriptor that is still open when its owner goes.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Closes it; false when the close reports an error.
    bool close()
    {
        const int closing = fd;
        fd = -1;
        return ::close(closing) == 0;
    }
};

// Creates or empties the file of `variant`, or creates it only where no
// file has its name; -1 when that fails.
int open_variant(const OriginVariant& variant)
{
    const int how = variant.create_exclusively ? O_EXCL : O_TRUNC;
    return ::open(variant.path, O_WRONLY | O_CREAT | O_CLOEXEC | how, 0666);
}

// Writes every byte of `pieces` (at most `max_pieces` of them) to `fd`, in
// as few calls as the system allows; false on an error.
bool write_pieces(int fd, std::span<const std::string_view> pieces)
{
    iovec parts[max_pieces];
    std::size_t count = 0;
    for (const std::string_view piece : pieces.first(std::min(pieces.size(), max_pieces))) {
        if (!piece.empty()) {
            parts[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
        }
    }
    iovec* next = parts;
    while (count > 0) {
        const ssize_t wrote = ::writev(fd, next, static_cast<int>(count));
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        auto left = static_cast<std::size_t>(wrote);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return true;
}

// Reads up to `size` bytes from `fd`: the number read, 0 at the end, -1 on
// an error.
long read_some(int fd, char* data, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR) {
            return static_cast<long>(got);
        }
    }
}

// The open variants of one copy, with their operands.
struct VariantFiles {
    std::vector<Descriptor> files;
    std::vector<std::string> operand_texts;
    std::vector<std::string_view> operands;
};

// Opens the files of `variants` in order; false when a page is out of
// range (before any file is opened) or a file can't be opened.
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
        out.files.emplace_back(open_variant(variant));
        if (out.files.back().fd < 0) {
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
    for (Descriptor& file : variants.files) {
        ok = file.close() && ok;
    }
    return ok;
}

// The source read from a file, a chunk at a time.  Where the file is
// regular and all of its length has been read, the next read goes to a
// small buffer of its own, so that the last chunk can stay unwritten until
// the end is certain and go out with the rest in one write.
struct FileSource {
    int fd;
    char* chunk;
    bool sized = false;  // a regular file of `size` bytes when opened
    std::uint64_t size = 0;
    std::uint64_t taken = 0;
    char probe[512]{};

    // The number of bytes at `data`, 0 at the end, -1 on a read error.
    long read(const char*& data)
    {
        const bool probing = looks_ended();
        data = probing ? probe : chunk;
        const long got =
            read_some(fd, probing ? probe : chunk, probing ? sizeof probe : read_chunk);
        taken += got > 0 ? static_cast<std::uint64_t>(got) : 0;
        return got;
    }
    // True when the next read will most likely find the end.
    bool looks_ended() const { return sized && taken == size; }
};

// The source already in memory.
struct MemorySource {
    std::span<const std::uint8_t> bytes;
    std::size_t taken = 0;

    long read(const char*& data)
    {
        const std::size_t got = std::min(read_chunk, bytes.size() - taken);
        data = reinterpret_cast<const char*>(bytes.data()) + taken;
        taken += got;
        return static_cast<long>(got);
    }
    bool looks_ended() const { return taken == bytes.size(); }
};

// Copies `source` to the open variants.  What a read delivered is written
// out before the next read, unless the source looks ended.
template <typename Source>
bool copy_source(VariantFiles& variants, OrgLine& org, Source& source)
{
    const auto write = [&variants](std::size_t v, std::span<const std::string_view> pieces) {
        return write_pieces(variants.files[v].fd, pieces);
    };
    const std::span<const std::string_view> operands(variants.operands);
    const std::unique_ptr<VariantCopy> copy(new (std::nothrow) VariantCopy);
    if (!copy) {
        return false;
    }
    // After a failed write the copy goes on to its end, writing nothing.
    bool ok = true;
    const auto flush = [&] {
        ok = write_out(*copy, operands,
                       [&](std::size_t v, std::span<const std::string_view> pieces) {
                           return ok && write(v, pieces);
                       }) &&
             ok;
    };
    while (ok && !copy->ended) {
        const char* data = nullptr;
        const long got = source.read(data);
        if (got <= 0) {
            ok = ok && got == 0;
            break;
        }
        feed(*copy, data, static_cast<std::size_t>(got), flush);
        if (!source.looks_ended()) {
            flush();
        }
    }
    finish(*copy, flush);
    flush();
    org = org_line_of(*copy);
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
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[read_chunk]);
    if (!chunk) {
        return false;
    }
    FileSource reader{source.fd, chunk.get()};
    struct stat status {};
    if (::fstat(source.fd, &status) == 0 && S_ISREG(status.st_mode)) {
        reader.sized = true;
        reader.size = static_cast<std::uint64_t>(status.st_size);
    }
    const bool ok = copy_source(files, org, reader);
    source.close();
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
    MemorySource reader{source};
    const bool ok = copy_source(files, org, reader);
    return close_variants(files) && ok;
}

std::vector<std::string> make_origin_variants(std::string_view source,
                                              std::span<const std::string_view> operands)
{
    std::vector<std::string> texts(operands.size());
    const auto append = [&texts](std::size_t v, std::span<const std::string_view> pieces) {
        for (const std::string_view piece : pieces) {
            texts[v] += piece;
        }
        return true;
    };
    const auto copy = std::make_unique<VariantCopy>();
    const auto flush = [&] { write_out(*copy, operands, append); };
    feed(*copy, source.data(), source.size(), flush);
    finish(*copy, flush);
    flush();
    return texts;
}

}  // namespace vorska::previous
