/*
 * Reads a module file in either form, checks it, and applies its origin marks to the code.
 * read_module checks the header, settles the form mainly by the file's length, produces the
 * unpacked bytes, verifies their checksum and finally adds warnings about unusual marks; the first
 * error ends the reading. relocated_offsets and relocate_module take an unpacked module and check
 * its sizes only, not its magic or checksum, so they rely on read_module having accepted it.
 */
#include "module/module_reader.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "module/plural.h"

namespace vorska {
namespace {

constexpr std::size_t field_mask = 0xFFFF;  // a header field holds 16 bits

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr unsigned bits_per_hex_digit = 4;
constexpr std::size_t field_digits = 4;  // a 16-bit field in hexadecimal
constexpr std::size_t byte_digits = 2;

// A problem at `offset`.
ModuleProblem problem(std::size_t offset, std::string message)
{
    return ModuleProblem{offset, std::move(message)};
}

// `value` in decimal.
std::string dec(std::size_t value)
{
    return std::to_string(value);
}

// `value` in upper-case hexadecimal, at least `digits` digits long.
std::string hex(std::size_t value, std::size_t digits)
{
    std::string text;
    // Digits are put in front, lowest first, and zeros follow until the width is reached: 0x2A
    // with 4 digits becomes 002A. A value that needs more digits gets them.
    for (; value != 0 || text.size() < digits; value >>= bits_per_hex_digit) {
        text.insert(text.begin(), hex_digits[value % (1U << bits_per_hex_digit)]);
    }
    return text;
}

// The bmap bytes that hold a bit for each of `code_size` code bytes: one more
// than code_size / 8 when code_size is not a multiple of 8.
std::size_t bmap_bytes_for(std::size_t code_size)
{
    // For 12 code bytes this gives 19 / 8 = 2, where 12 / 8 would leave the last four without a
    // bit.
    return (code_size + bits_per_bmap_byte - 1) / bits_per_bmap_byte;
}

// The unpacked reading of `file`: its bytes as they stand.
std::optional<ModuleProblem> read_unpacked(std::span<const std::uint8_t> file, Bytes& out)
{
    if (!try_resize(out, file.size())) {
        return problem(0, "out of memory for " + dec(file.size()) + " bytes");
    }
    std::memcpy(out.data(), file.data(), file.size());
    return std::nullopt;
}

// Decodes the packed stream of `file` (from offset 16 to its end) into `out`,
// `unpacked_size` bytes, the reserved prefix copied as it stands.
std::optional<ModuleProblem> read_packed(std::span<const std::uint8_t> file,
                                         std::size_t unpacked_size, Bytes& out)
{
    if (!try_resize(out, unpacked_size)) {
        return problem(0, "out of memory for " + dec(unpacked_size) + " bytes");
    }
    // Needs at least 16 bytes on both sides. read_module refuses shorter files, and the smallest
    // module with code is 256 + 32 = 288 bytes unpacked.
    std::memcpy(out.data(), file.data(), reserved_prefix_size);
    std::size_t at = reserved_prefix_size;
    std::size_t made = reserved_prefix_size;
    while (at < file.size()) {
        const std::uint8_t byte = file[at];
        std::size_t length = 1;
        if (byte == run_pair_mark) {
            // A zero as the last byte has no count after it, so reading file[at + 1] would run
            // past the end.
            if (at + 1 == file.size()) {
                return problem(at, "run pair cut off at the end of the file");
            }
            const std::uint8_t count = file[at + 1];
            // 00 05 stands for five zeros and 00 00 for 256.
            length = count == 0 ? max_run_length : count;
        }
        // Checked before anything is written, so neither branch below can pass the end of `out`.
        // `made` stays at or below unpacked_size, so the subtraction can't wrap.
        if (length > unpacked_size - made) {
            return problem(at, "packed stream decodes to more than " + dec(unpacked_size) +
                                   " bytes (code_size + bmap_size)");
        }
        if (byte == run_pair_mark) {
            std::memset(out.data() + made, 0, length);
            at += 2;
        } else {
            out[made] = byte;
            at += 1;
        }
        made += length;
    }
    // The stream has no end mark; a shortfall shows only here and is reported at the end of the
    // file.
    if (made != unpacked_size) {
        return problem(file.size(), "packed stream ends after " + dec(made) + " of " +
                                        dec(unpacked_size) + " bytes (code_size + bmap_size)");
    }
    return std::nullopt;
}

std::optional<ModuleProblem> checksum_problem(const ModuleReading& reading)
{
    if (reading.computed_checksum == reading.header.checksum) {
        return std::nullopt;
    }
    return problem(checksum_offset, "checksum is 0x" + hex(reading.header.checksum, field_digits) +
                                        ", the bytes from offset 16 on sum to 0x" +
                                        hex(reading.computed_checksum, field_digits));
}

// Warnings on the bmap of a sound reading.
void check_marks(ModuleReading& reading)
{
    const std::size_t code_size = reading.header.code_size;
    const std::uint8_t* code = reading.unpacked.data();
    const std::uint8_t* bmap = code + code_size;
    std::size_t under_header = 0;
    std::size_t first_under_header = 0;
    // Counts down, so the last hit stored is the lowest marked offset. Testing before the
    // decrement lets the unsigned index reach 0 and stop.
    for (std::size_t j = header_size; j-- > 0;) {
        if (is_marked(bmap, j)) {
            ++under_header;
            first_under_header = j;
        }
    }
    if (under_header != 0) {
        reading.warnings.push_back(problem(
            first_under_header, plural(under_header, "relocated byte") +
                                    " under the module header (offsets 0 to 9), left as stored"));
    }
    // A marked zero just past the program is the high byte of an address in
    // the first page, whose low byte is the program's last byte.  A mark
    // beyond lies in the zero fill.
    const std::size_t end = program_end({code, code_size}) + 1;
    std::size_t in_fill = 0;
    std::size_t first_in_fill = 0;
    // When the program fills the whole image, end is code_size + 1 and the loop doesn't run.
    for (std::size_t j = code_size; j-- > end;) {
        if (is_marked(bmap, j)) {
            ++in_fill;
            first_in_fill = j;
        }
    }
    if (in_fill != 0) {
        reading.warnings.push_back(
            problem(first_in_fill, plural(in_fill, "relocated byte") +
                                       " in the zero fill past the program (from offset " +
                                       dec(end) + ")"));
    }
}

// The empty module: its 10 header bytes, every field zero when unpacked and
// file_size 10 when packed.
void read_empty_module(std::span<const std::uint8_t> file, ModuleReading& reading)
{
    const ModuleHeader& header = reading.header;
    // The caller has made sure of at least 10 bytes, so past this check the file is exactly the
    // header.
    if (file.size() > header_size) {
        const std::size_t extra = file.size() - header_size;
        reading.error =
            problem(header_size, plural(extra, "byte") + " after the end of the empty module");
        return;
    }
    if (header.file_size != 0 && header.file_size != header_size) {
        reading.error =
            problem(file_size_offset, "file_size is " + dec(header.file_size) +
                                          ", the empty module is 0 unpacked or 10 packed");
        return;
    }
    reading.form = header.file_size == 0 ? ModuleForm::unpacked : ModuleForm::packed;
    // No byte lies at offset 16 or later, so the sum of an empty module can only be 0.
    if (header.checksum != 0) {
        reading.error = checksum_problem(reading);
        return;
    }
    if (const auto failed = read_unpacked(file, reading.unpacked)) {
        reading.error = failed;
        return;
    }
    // The packed form stores 10 here; zeroing it makes both forms yield the same unpacked bytes.
    put_le16(reading.unpacked.data() + file_size_offset, 0);
    reading.warnings.push_back(problem(code_size_offset, "empty module: no code"));
}

// Chooses between the unpacked and the packed reading of a file whose length
// is the unpacked size and also its stored length.
void choose_reading(std::span<const std::uint8_t> file, ModuleReading& reading)
{
    Bytes as_unpacked;
    Bytes as_packed;
    // Packing can leave the length unchanged: a lone zero grows to two bytes while a run of three
    // shrinks to two. Length alone then can't tell the forms apart, so both are tried against the
    // stored checksum.
    if (const auto failed = read_unpacked(file, as_unpacked)) {
        reading.error = failed;
        return;
    }
    const std::uint16_t unpacked_sum = module_checksum(as_unpacked);
    // A failed decoding is no error here; it only rules out the packed reading.
    const bool packed_decodes = !read_packed(file, file.size(), as_packed);
    const std::uint16_t packed_sum = packed_decodes ? module_checksum(as_packed) : 0;
    const bool unpacked_holds = unpacked_sum == reading.header.checksum;
    const bool packed_holds = packed_decodes && packed_sum == reading.header.checksum;
    // Packed is taken only when its checksum alone matches. If neither matches, the unpacked
    // reading goes on to read_module, which reports the mismatch.
    if (packed_holds && !unpacked_holds) {
        reading.form = ModuleForm::packed;
        reading.unpacked = std::move(as_packed);
        reading.computed_checksum = packed_sum;
        return;
    }
    reading.form = ModuleForm::unpacked;
    reading.unpacked = std::move(as_unpacked);
    reading.computed_checksum = unpacked_sum;
    if (packed_holds) {
        // Both buffers still hold the file_size bytes as stored, since read_module rewrites that
        // field only later, so the comparison isn't upset by it.
        const bool same = reading.unpacked == as_packed;
        reading.ambiguous = true;
        reading.warnings.push_back(
            problem(0, std::string("the file reads both as unpacked and as packed (") +
                           (same ? "with the same bytes" : "with different bytes") +
                           "); taken as unpacked"));
    }
}

}  // namespace

const char* module_form_name(ModuleForm form)
{
    return form == ModuleForm::packed ? "packed" : "unpacked";
}

ModuleReading read_module(std::span<const std::uint8_t> file)
{
    ModuleReading reading;
    const std::uint8_t magic[] = {module_magic_0, module_magic_1};
    // Stops at the end of the file, so an empty file or a lone correct first byte falls through to
    // the message about a short header.
    for (std::size_t i = 0; i < sizeof magic && i < file.size(); ++i) {
        if (file[magic_offset + i] != magic[i]) {
            reading.error =
                problem(magic_offset + i,
                        "not a module: byte " + dec(magic_offset + i) + " is " +
                            hex(file[magic_offset + i], byte_digits) + ", a module starts with " +
                            hex(magic[0], byte_digits) + " " + hex(magic[1], byte_digits));
            return reading;
        }
    }
    if (file.size() < header_size) {
        reading.error =
            problem(file.size(), "file ends inside the module header (" + dec(file.size()) +
                                     " of " + dec(header_size) + " bytes)");
        return reading;
    }
    reading.header = get_module_header(file.data());
    const ModuleHeader& header = reading.header;
    if (header.code_size % page_size != 0) {
        reading.error =
            problem(code_size_offset, "code_size 0x" + hex(header.code_size, field_digits) +
                                          " is not a multiple of 256");
        return reading;
    }
    // Tested before the empty case, so a code_size of 0 reaches read_empty_module only with a
    // bmap_size of 0.
    if (header.bmap_size != header.code_size / bits_per_bmap_byte) {
        reading.error = problem(bmap_size_offset,
                                "bmap_size 0x" + hex(header.bmap_size, field_digits) +
                                    " is not code_size / 8 (0x" +
                                    hex(header.code_size / bits_per_bmap_byte, field_digits) + ")");
        return reading;
    }
    if (header.code_size == 0) {
        read_empty_module(file, reading);
        return reading;
    }

    // Both forms store the low 16 bits of their own length.  A file that is
    // as long as the unpacked module is read as unpacked; any other file
    // whose length agrees with file_size in those bits is read as packed.  A
    // module of 228 pages or more is longer than 65535 bytes, so a packed
    // form may have the same low bits as the unpacked length.
    const std::size_t unpacked_size = std::size_t{header.code_size} + header.bmap_size;
    const bool length_agrees = (file.size() & field_mask) == header.file_size;
    const bool unpacked_length = header.file_size == (unpacked_size & field_mask);
    // The length the file ought to have. It starts as the actual length, which stands when
    // file_size agrees and the file isn't as long as the unpacked module. Otherwise the header
    // decides: with one page (288 bytes unpacked), file_size 288 on a 200-byte file gives 288 and
    // so a cut file, while file_size 100 on a 120-byte file gives 100 and so 20 bytes too many.
    std::size_t stored_length = file.size();
    if (file.size() == unpacked_size || !length_agrees) {
        stored_length = unpacked_length ? unpacked_size : header.file_size;
    }
    if (file.size() < stored_length) {
        reading.error = problem(file.size(), "file ends after " + dec(file.size()) +
                                                 " bytes, file_size gives " + dec(stored_length));
        return reading;
    }
    if (file.size() > stored_length) {
        // The length fits code_size and bmap_size, so the file_size field is blamed rather than
        // extra bytes.
        if (file.size() == unpacked_size) {
            reading.error =
                problem(file_size_offset, "file_size is " + dec(stored_length) +
                                              ", the file and code_size + bmap_size are " +
                                              dec(unpacked_size));
        } else {
            const std::size_t extra = file.size() - stored_length;
            reading.error = problem(stored_length, plural(extra, "byte") +
                                                       " after the end of the module (file_size " +
                                                       dec(stored_length) + ")");
        }
        return reading;
    }
    // By now the file has its stored length; this keeps read_packed from copying a prefix that
    // isn't there.
    if (file.size() < reserved_prefix_size) {
        reading.error =
            problem(file_size_offset, "file_size " + dec(stored_length) +
                                          " is shorter than the 16-byte reserved prefix");
        return reading;
    }

    if (file.size() == unpacked_size) {
        choose_reading(file, reading);
    } else {
        reading.form = ModuleForm::packed;
        if (const auto failed = read_packed(file, unpacked_size, reading.unpacked)) {
            // Drops the part decoded before the failure, so no half-filled buffer is returned with
            // the error.
            reading.unpacked.clear();
            reading.error = failed;
            // Shorter than the unpacked module and with its length in the
            // low bits: more likely a cut unpacked file than a bad stream.
            if (unpacked_length && file.size() < unpacked_size) {
                // With 228 pages file_size is 128, so an unpacked file cut to 128 bytes passes the
                // length checks above and fails only in decoding.
                reading.error =
                    problem(file.size(), "file ends after " + dec(file.size()) +
                                             " bytes, file_size gives " + dec(unpacked_size));
            }
            return reading;
        }
        reading.computed_checksum = module_checksum(reading.unpacked);
    }
    if (reading.error) {
        return reading;
    }
    // Puts the unpacked length, cut to 16 bits, where a packed file holds its packed one, so the
    // result has the same header for either form. The checksum starts at offset 16 and isn't
    // affected.
    put_le16(reading.unpacked.data() + file_size_offset, unpacked_size);
    if (const auto failed = checksum_problem(reading)) {
        reading.error = failed;
        return reading;
    }
    // Comes last because it trusts code_size and the bmap; its findings are warnings and don't
    // reject the module.
    check_marks(reading);
    return reading;
}

std::size_t program_end(std::span<const std::uint8_t> code)
{
    // Searches back for the last nonzero byte and returns the offset after it. Zeros that end the
    // program can't be told from the fill, and the result is at least 10, even for an image of
    // zeros.
    for (std::size_t j = code.size(); j > header_size; --j) {
        if (code[j - 1] != 0) {
            return j;
        }
    }
    return header_size;
}

// Lists the marked code offsets in ascending order, including those under the header, which
// relocate_module leaves alone. On failure the list is empty.
bool relocated_offsets(std::span<const std::uint8_t> module, std::vector<std::size_t>& offsets)
{
    offsets.clear();
    if (module.size() < header_size) {
        return false;
    }
    const std::size_t code_size = get_module_header(module.data()).code_size;
    // Code and bmap must both be present in full before the loop reads a bit; the bmap's place
    // follows from code_size.
    if (module.size() < code_size + bmap_bytes_for(code_size)) {
        return false;
    }
    const std::uint8_t* bmap = module.data() + code_size;
    try {
        for (std::size_t j = 0; j < code_size; ++j) {
            if (is_marked(bmap, j)) {
                offsets.push_back(j);
            }
        }
    } catch (const std::bad_alloc&) {
        // Growing the list may run out of memory; the partial list is dropped so it can't be taken
        // for a full one.
        offsets.clear();
        return false;
    }
    return true;
}

// Copies the code image and adds `page` to each marked byte from offset 10 on; `module` itself
// stays unchanged. When it returns false, `code` is empty.
bool relocate_module(std::span<const std::uint8_t> module, std::uint8_t page, Bytes& code)
{
    code.clear();
    if (module.size() < header_size) {
        return false;
    }
    const ModuleHeader header = get_module_header(module.data());
    const std::size_t code_size = header.code_size;
    if (module.size() < code_size + bmap_bytes_for(code_size) || !try_resize(code, code_size)) {
        return false;
    }
    // An empty image may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (code_size != 0) {
        std::memcpy(code.data(), module.data(), code_size);
    }
    const std::uint8_t* bmap = module.data() + code_size;
    // Bytes 0 to 9 hold the header instead of code, so a mark on them is not applied.
    for (std::size_t j = header_size; j < code_size; ++j) {
        if (is_marked(bmap, j)) {
            // The sum is kept to 8 bits: 0x12 with page 0x80 gives 0x92, and 0xF0 with page 0x20
            // wraps to 0x10.
            code[j] = static_cast<std::uint8_t>(code[j] + page);
        }
    }
    return true;
}

}  // namespace vorska
