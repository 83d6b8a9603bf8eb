// vorska_file on the test machine: module files read record by record from
// the machine's disk through the BDOS, loaded at many pages and checked
// against relocate_module; the highest page below a limit; damaged, cut and
// missing files; the name parser and the message texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "module/format.h"
#include "module/module_reader.h"
#include "module/relocation_image.h"
#include "module/zero_run_packer.h"
#include "z80/file_layer_fixture.h"
#include "z80/loader_fixture.h"
#include "z80/program_like.h"

namespace vorska {
namespace {

using testing::DiskFile;
using testing::drive_b;
using testing::FileCall;
using testing::FileEntry;
using testing::with_file_size;

const std::string module_name = testing::fcb_name("MODULE", "DLL");

DiskFile disk_file(const Bytes& records, std::uint8_t drive = drive_b,
                   const std::string& name = module_name)
{
    DiskFile file;
    file.drive = drive;
    file.name = name;
    file.records = records;
    return file;
}

bool carry_of(const FileCall& call)
{
    return (call.result.registers.af & 0x01) != 0;
}

std::uint8_t a_of(const FileCall& call)
{
    return static_cast<std::uint8_t>(call.result.registers.af >> 8);
}

std::size_t limit_address(unsigned limit)
{
    return limit == 0 ? address_space_size : limit * page_size;
}

// What every call must keep to: it returns to its caller with SP back,
// uses at most 22 bytes of stack, leaves no file open, and writes nothing
// outside [low, high), the FCB and the stack (with the BDOS's 16 bytes).
void expect_contract(const FileCall& call, std::size_t low, std::size_t high)
{
    ASSERT_EQ(call.result.stop, testing::Stop::warm_boot) << testing::stop_name(call.result.stop);
    EXPECT_EQ(call.result.registers.sp, call.entry_sp + 2);
    EXPECT_GE(call.machine->lowest_sp + testing::file_layer_stack, call.entry_sp)
        << "more than " << testing::file_layer_stack << " bytes of stack";
    EXPECT_TRUE(call.machine->open_files.empty()) << "a file left open";
    EXPECT_EQ(call.machine->opens, call.machine->closes);
    const std::size_t stack_low =
        call.entry_sp - testing::file_layer_stack - testing::bdos_stack_poison;
    const auto& memory = call.machine->memory;
    std::size_t changed = 0;
    std::size_t first = 0;
    for (std::size_t j = 0; j < memory.size(); ++j) {
        const bool allowed = (j >= low && j < high) ||
                             (j >= call.fcb && j < call.fcb + testing::fcb_size) ||
                             (j >= stack_low && j < call.entry_sp + 2u);
        if (!allowed && memory[j] != call.before[j]) {
            first = changed++ == 0 ? j : first;
        }
    }
    EXPECT_EQ(changed, 0U) << changed << " bytes changed outside 0x" << std::hex << low << "-0x"
                           << high << ", the FCB and the stack, the first at 0x" << first;
}

// A successful load at `page` of the module whose stored bytes are `file`:
// carry clear, HL = page * 256, the code as relocate_module makes
// it with the header as stored, the bmap after it, nothing written below
// the page or from the limit on.
void expect_loaded(const FileCall& call, const Bytes& file, const Bytes& unpacked, unsigned page,
                   unsigned limit)
{
    expect_contract(call, page * page_size, limit_address(limit));
    ASSERT_FALSE(carry_of(call)) << "error code " << int(a_of(call));
    EXPECT_EQ(call.result.registers.hl, page * page_size);
    if (unpacked.size() <= header_size) {
        return;  // the empty module: nothing to load
    }
    Bytes code;
    ASSERT_TRUE(relocate_module(unpacked, static_cast<std::uint8_t>(page), code));
    std::copy(file.begin(), file.begin() + header_size, code.begin());
    const auto loaded =
        call.machine->memory.begin() + static_cast<std::ptrdiff_t>(page * page_size);
    EXPECT_TRUE(std::equal(code.begin(), code.end(), loaded)) << "the code at page " << page;
    Bytes bmap(unpacked.begin() + static_cast<std::ptrdiff_t>(code.size()), unpacked.end());
    bmap[1] &= 0x3F;
    EXPECT_TRUE(
        std::equal(bmap.begin(), bmap.end(), loaded + static_cast<std::ptrdiff_t>(code.size())))
        << "the bmap at page " << page;
}

void expect_error(const FileCall& call, int error)
{
    ASSERT_EQ(call.result.stop, testing::Stop::warm_boot) << testing::stop_name(call.result.stop);
    EXPECT_TRUE(carry_of(call));
    EXPECT_EQ(a_of(call), error);
}

// The ways a file's last record is filled after the module's last byte.
struct Padding {
    const char* name;
    std::uint8_t fill;
    std::size_t extra_records;
};
const Padding paddings[] = {
    {"^Z padding", 0x1A, 0},
    {"zero padding", 0x00, 0},
    {"junk and two records more", 0xA5, 2},
};

// Loads `file` (the module's bytes) from every padding, at pages from the
// lowest to the highest with the memory given just large enough and up to
// the top, and below limits; each as relocate_module makes it, and the page
// below a limit exactly the highest that the needs allow.
void expect_loads_everywhere(const std::string& what, const Bytes& file, const Bytes& unpacked)
{
    const testing::FileNeeds needs = testing::file_needs(file);
    ASSERT_LE(needs.pages, 0xF0U) << what;
    const unsigned n = static_cast<unsigned>(needs.pages);
    const unsigned lowest = 0x10;  // above the layer at its low origin
    for (const Padding& padding : paddings) {
        const DiskFile disk =
            disk_file(testing::as_records(file, padding.fill, padding.extra_records));
        // At a page, the memory given exactly the pages needed, or to the top.
        for (const unsigned page : {1U, lowest, 0x41U, 0x100U - n}) {
            for (const unsigned limit : {(page + n) % 0x100, 0U}) {
                if (page == 1 && limit == 0) {
                    continue;  // the layer would have no room
                }
                SCOPED_TRACE(what + ", " + padding.name + ", at page " + std::to_string(page) +
                             ", limit " + std::to_string(limit));
                const FileCall call = testing::call_file_layer({disk}, drive_b, module_name,
                                                               FileEntry::at, page, limit);
                expect_loaded(call, file, unpacked, page, limit);
            }
        }
        // Below a limit: the highest page that fits, C - N.
        for (const unsigned limit : {lowest + n, 0xF6U, 0U}) {
            SCOPED_TRACE(what + ", " + padding.name + ", below limit " + std::to_string(limit));
            const FileCall call = testing::call_file_layer({disk}, drive_b, module_name,
                                                           FileEntry::below, lowest, limit);
            const unsigned page = (limit + 0x100 - n) % 0x100;
            expect_loaded(call, file, unpacked, page, limit);
        }
    }
    // One page fewer is too large, with the pages needed and given.
    SCOPED_TRACE(what + ", one page short");
    const DiskFile disk = disk_file(testing::as_records(file, 0x1A));
    const FileCall call =
        testing::call_file_layer({disk}, drive_b, module_name, FileEntry::at, 0x20, 0x20 + n - 1);
    expect_error(call, testing::file_error_large);
    EXPECT_EQ(call.result.registers.hl, n);
    EXPECT_EQ(call.result.registers.de, n - 1);
    expect_contract(call, 0x20 * page_size, (0x20 + n - 1) * page_size);
}

TEST(FileLayerExamples, EveryExampleLoadsFromItsRecordsPackedAndUnpacked)
{
    for (const testing::ExampleModule& example : testing::example_modules()) {
        expect_loads_everywhere(example.name + " packed", example.packed, example.unpacked);
        expect_loads_everywhere(example.name + " unpacked", example.unpacked, example.unpacked);
    }
}

// The module file that vorska wrote, read from the host's disk as it lies.
TEST(FileLayerExamples, TheModuleFileVorskaWroteLoads)
{
    const Bytes file = testing::read_file(VORSKA_HELLO_MODULE);
    ASSERT_FALSE(file.empty());
    const Bytes& unpacked = testing::example_module("hello").unpacked;
    const FileCall call =
        testing::call_file_layer({disk_file(testing::as_records(file, 0x1A))}, drive_b, module_name,
                                 FileEntry::below, 0x10, 0xF6);
    expect_loaded(call, file, unpacked,
                  0xF6 - static_cast<unsigned>(testing::file_needs(file).pages), 0xF6);
}

// Program-like modules, dense and sparse, the largest among them.
TEST(FileLayerModules, ProgramLikeModulesLoadEverywhere)
{
    const testing::ProgramShape shapes[] = {
        {"dense, one page", 256, 180, 0.10, 0.30},
        {"sparse with buffers", 4096, 8, 0.90, 0.97},
        {"dense, 56 pages", 56 * page_size, 175, 0.12, 0.20},
        // beyond vorska's size limit, as the loader allows: a file of more
        // than one extent (128 records)
        {"sparse, 100 pages", 100 * page_size, 30, 0.40, 0.85},
    };
    std::uint32_t seed = 0xF11E;
    for (const testing::ProgramShape& shape : shapes) {
        const Bytes unpacked = testing::make_program_module(shape, seed++);
        Bytes packed;
        ASSERT_TRUE(pack_module_bytes(unpacked.data(), unpacked.size(), packed));
        if (shape.code_bytes > 64 * page_size) {
            ASSERT_GT(packed.size(), 128 * testing::cpm_record_size) << "one extent only";
        }
        if (packed.size() != unpacked.size()) {
            expect_loads_everywhere(shape.name + " packed", packed, unpacked);
        }
        expect_loads_everywhere(shape.name + " unpacked", unpacked, unpacked);
    }
}

// A module whose zeros come in long runs first and one by one at its end:
// the writer, ahead of where it ends up, comes nearest the reader before
// the single zeros.  The layer needs pages beyond the module's own for it,
// and without them the stream would be overwritten before it is read.
TEST(FileLayerModules, TheMarginKeepsTheWriterBehindTheReader)
{
    Bytes low(8 * page_size, 0);
    for (std::size_t j = 16; j < 40; ++j) {
        low[j] = static_cast<std::uint8_t>(j);
    }
    for (std::size_t j = 3 * page_size; j + 1 < low.size(); j += 2) {
        low[j] = 0x3C;  // a nonzero byte, then a single zero
    }
    Bytes high = low;
    high[20] += 1;
    for (std::size_t j = 3 * page_size; j < low.size(); j += 8) {
        high[j] += 1;  // marked: the bmap of the single zeros holds no zero
    }
    Bytes unpacked;
    Bytes packed;
    ASSERT_TRUE(make_module_image(low, high, unpacked));
    ASSERT_TRUE(pack_module_bytes(unpacked.data(), unpacked.size(), packed));
    const testing::FileNeeds needs = testing::file_needs(packed);
    ASSERT_GT(needs.margin, page_size);
    ASSERT_GT(needs.pages, (unpacked.size() + page_size - 1) / page_size);
    expect_loads_everywhere("runs first, single zeros last", packed, unpacked);

    // vorska_load with the file ending at the limit, as the layer leaves it,
    // but the module one page higher than the margin allows: the stream is
    // overwritten before it is read.
    const unsigned limit = 0xA0;
    const std::size_t file_at = limit * page_size - packed.size();
    const unsigned too_high = limit - static_cast<unsigned>(needs.pages) + 1;
    const testing::Load load =
        testing::load_module(packed, too_high, unpacked.size(), static_cast<long>(file_at));
    Bytes code;
    ASSERT_TRUE(relocate_module(unpacked, static_cast<std::uint8_t>(too_high), code));
    const auto loaded = load.machine->memory.begin() + too_high * page_size;
    EXPECT_TRUE(testing::carry_of(load) ||
                !std::equal(code.begin() + header_size, code.end(), loaded + header_size))
        << "the margin is not needed: the test shows nothing";
}

// ---- Files refused --------------------------------------------------------

const Bytes& hello_packed()
{
    return testing::example_module("hello").packed;
}
const Bytes& hello_unpacked()
{
    return testing::example_module("hello").unpacked;
}

Bytes changed(Bytes file, std::size_t at, std::uint8_t value)
{
    file[at] = value;
    return file;
}

struct RefusedCase {
    std::string name;
    DiskFile disk;
    int error;
    bool reads = true;  // whether records may have been read into the memory given
    FileEntry entry = FileEntry::at;
    unsigned page = 0x40;
    unsigned limit = 0x60;
    std::string fcb = module_name;
    std::uint8_t drive = drive_b;
};

std::vector<RefusedCase> refused_cases()
{
    std::vector<RefusedCase> cases;
    auto add = [&](std::string name, Bytes file, int error) {
        RefusedCase c;
        c.name = std::move(name);
        c.disk = disk_file(testing::as_records(file, 0x1A));
        c.error = error;
        cases.push_back(c);
        return &cases.back();
    };
    const Bytes& packed = hello_packed();
    const Bytes& unpacked = hello_unpacked();

    add("another name", packed, testing::file_error_not_found)->fcb =
        testing::fcb_name("MODULE", "COM");
    add("another drive", packed, testing::file_error_not_found)->drive = 1;
    add("current drive, the file on B:", packed, testing::file_error_not_found)->drive = 0;
    add("not a module", changed(packed, 1, 0x31), testing::load_error_magic);
    RefusedCase* empty_file = add("no record at all", {}, testing::load_error_magic);
    empty_file->disk.records.clear();
    add("code_size not whole pages", changed(unpacked, 4, 0x80), testing::load_error_sizes);
    add("bmap_size one more", changed(packed, 6, 0x21), testing::load_error_sizes);
    Bytes huge = packed;  // 228 pages: more than 16 bits can hold
    huge[5] = 228;
    put_le16(huge.data() + bmap_size_offset, 228 * page_size / 8);
    add("228 pages", huge, testing::load_error_fit)->entry = FileEntry::below;
    RefusedCase* past = add("one page past 0x10000", unpacked, testing::load_error_fit);
    past->page = 0xFF;
    past->limit = 0;
    add("file_size inside the prefix", with_file_size(packed, 12), testing::load_error_stream);
    add("file_size beyond any stream", with_file_size(packed, 2 * unpacked.size() - 15),
        testing::load_error_stream);
    add("stream one byte short", with_file_size(packed, packed.size() - 1),
        testing::load_error_stream);
    Bytes longer = packed;
    longer.push_back(0x55);
    add("a literal past the end", with_file_size(longer, longer.size()),
        testing::load_error_stream);
    Bytes long_run = packed;
    long_run[packed.size() - 1] = 0;  // the last run: 256 zeros
    add("the last run too long", long_run, testing::load_error_stream);
    Bytes cut = unpacked;
    cut.resize(cut.size() - testing::cpm_record_size);  // the last record missing
    RefusedCase* cut_file = add("unpacked file cut by a record", cut, testing::load_error_stream);
    cut_file->disk.records = testing::as_records(cut, 0x1A);
    add("packed checksum", changed(packed, 8, packed[8] ^ 1), testing::load_error_checksum);
    add("unpacked code byte", changed(unpacked, 100, unpacked[100] ^ 0x40),
        testing::load_error_checksum);
    RefusedCase* read_first = add("read error in record 0", packed, testing::file_error_read);
    read_first->disk.read_error_record = 0;
    RefusedCase* read_later =
        add("read error in the last record", unpacked, testing::file_error_read);
    read_later->disk.read_error_record = 2;
    read_later->disk.read_error_answer = 10;  // CP/M 3: media changed
    RefusedCase* large = add("too large, seen in the header", unpacked, testing::file_error_large);
    large->limit = 0x41;
    RefusedCase* none = add("no memory given", packed, testing::file_error_large);
    none->limit = 0x40;
    none->reads = false;
    return cases;
}

TEST(FileLayerRefusals, EachCauseHasItsCodeAndWritesNothingItMustNot)
{
    for (const RefusedCase& c : refused_cases()) {
        SCOPED_TRACE(c.name);
        const FileCall call =
            testing::call_file_layer({c.disk}, c.drive, c.fcb, c.entry, c.page, c.limit);
        expect_error(call, c.error);
        const bool nothing = !c.reads || c.error == testing::file_error_not_found;
        const std::size_t low = c.page * page_size;
        expect_contract(call, low, nothing ? low : std::max(low, limit_address(c.limit)));
        EXPECT_EQ(call.machine->opens,
                  c.error == testing::file_error_not_found || !c.reads ? 0U : 1U);
    }
}

TEST(FileLayerRefusals, TooLargeGivesThePagesNeededAndGiven)
{
    // hello unpacked: 288 bytes, 3 records, 2 pages; in one page.
    const FileCall at =
        testing::call_file_layer({disk_file(testing::as_records(hello_unpacked(), 0x1A))}, drive_b,
                                 module_name, FileEntry::at, 0x40, 0x41);
    expect_error(at, testing::file_error_large);
    EXPECT_EQ(at.result.registers.hl, 2);
    EXPECT_EQ(at.result.registers.de, 1);
    // Below a limit, from the lowest page given; none given at all.
    const FileCall below =
        testing::call_file_layer({disk_file(testing::as_records(hello_unpacked(), 0x1A))}, drive_b,
                                 module_name, FileEntry::below, 0x50, 0x51);
    expect_error(below, testing::file_error_large);
    EXPECT_EQ(below.result.registers.hl, 2);
    EXPECT_EQ(below.result.registers.de, 1);
    const FileCall none =
        testing::call_file_layer({disk_file(testing::as_records(hello_unpacked(), 0x1A))}, drive_b,
                                 module_name, FileEntry::below, 0x50, 0x50);
    expect_error(none, testing::file_error_large);
    EXPECT_EQ(none.result.registers.hl, 1);
    EXPECT_EQ(none.result.registers.de, 0);
}

// The empty module: its header alone, one record, at the page asked or the
// one below the limit; nothing but that record written.
TEST(FileLayerModules, TheEmptyModuleLoadsAsTheLoaderLoadsIt)
{
    Bytes empty(header_size, 0);
    put_module_header(empty.data(), ModuleHeader{});
    const FileCall at = testing::call_file_layer({disk_file(testing::as_records(empty, 0x1A))},
                                                 drive_b, module_name, FileEntry::at, 0x30, 0x38);
    expect_loaded(at, empty, empty, 0x30, 0x38);
    const FileCall below =
        testing::call_file_layer({disk_file(testing::as_records(empty, 0x1A))}, drive_b,
                                 module_name, FileEntry::below, 0x30, 0x38);
    expect_loaded(below, empty, empty, 0x37, 0x38);
    const FileCall damaged =
        testing::call_file_layer({disk_file(testing::as_records(with_file_size(empty, 11), 0x1A))},
                                 drive_b, module_name, FileEntry::at, 0x30, 0x38);
    expect_error(damaged, testing::load_error_stream);
}

// ---- The name parser and the messages -------------------------------------

struct NameCase {
    const char* text;
    bool ok;
    std::uint8_t drive = 0;
    const char* fcb = "";  // the 11 characters
    std::size_t end = 0;   // the offset of the character that ended the name
};

TEST(FileLayerNames, TextsBecomeFcbsWithTheTypeDll)
{
    const NameCase cases[] = {
        {"B:NAME.DLL", true, 2, "NAME    DLL", 10},
        {"hello", true, 0, "HELLO   DLL", 5},
        {"  p:Hi.c ARGS", true, 16, "HI      C  ", 8},
        {"\ta:x.y\r", true, 1, "X       Y  ", 6},
        {"ABCDEFGH.ABC", true, 0, "ABCDEFGHABC", 12},
        {"ABCDEFGHI", false},
        {"A.ABCD", false},
        {"Q:X", false},
        {"1:X", false},
        {"B:", false},
        {".DLL", false},
        {"", false},
        {"A.B.C", false},
        {"X<Y", false},
        {"X_Y", false},
        {"NA*.DLL", false},
        {"NA?E", false},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes text(c.text, c.text + std::char_traits<char>::length(c.text));
        text.push_back(0);
        testing::Registers registers;
        registers.hl = 0x4000;
        registers.de = static_cast<std::uint16_t>(testing::file_layer_origins[0] -
                                                  testing::file_fcb_below_origin);
        registers.ix = 0x1234;
        registers.iy = 0x5678;
        registers.bc2 = 0x9ABC;
        const FileCall call = testing::call_file_routine("vorska_file_name", registers, text);
        ASSERT_EQ(call.result.stop, testing::Stop::warm_boot);
        const testing::Registers& r = call.result.registers;
        EXPECT_EQ(r.de, registers.de);
        EXPECT_EQ(r.ix, 0x1234);
        EXPECT_EQ(r.iy, 0x5678);
        EXPECT_EQ(r.bc2, 0x9ABC);
        expect_contract(call, 0, 0);
        EXPECT_GE(call.machine->lowest_sp + 12, call.entry_sp);
        if (!c.ok) {
            EXPECT_TRUE(carry_of(call));
            EXPECT_EQ(a_of(call), testing::file_error_name);
            continue;
        }
        ASSERT_FALSE(carry_of(call));
        EXPECT_EQ(r.hl, 0x4000 + c.end);
        const auto& m = call.machine->memory;
        EXPECT_EQ(m[call.fcb], c.drive);
        EXPECT_EQ(std::string(m.begin() + call.fcb + 1, m.begin() + call.fcb + 12), c.fcb);
        EXPECT_TRUE(std::all_of(m.begin() + call.fcb + 12, m.begin() + call.fcb + 36,
                                [](std::uint8_t b) { return b == 0; }));
    }
}

TEST(FileLayerNames, EachCodeHasItsText)
{
    const char* texts[] = {
        "unknown error",
        "not a module",
        "impossible sizes",
        "does not fit below 0x10000",
        "damaged: cut off or wrong length",
        "the checksum does not hold",
        "file not found",
        "read error",
        "too large for the memory given",
        "not a file name",
        "unknown error",
    };
    for (unsigned code = 0; code < std::size(texts); ++code) {
        testing::Registers registers;
        registers.af = static_cast<std::uint16_t>((code == 10 ? 0xFF : code) << 8);
        registers.bc = 0x1357;
        registers.ix = 0x2468;
        registers.iy = 0x369C;
        const FileCall call = testing::call_file_routine("vorska_file_message", registers, {});
        ASSERT_EQ(call.result.stop, testing::Stop::warm_boot);
        EXPECT_EQ(call.result.registers.bc, registers.bc);
        EXPECT_EQ(call.result.registers.ix, registers.ix);
        EXPECT_EQ(call.result.registers.iy, registers.iy);
        EXPECT_EQ(call.machine->lowest_sp, call.entry_sp) << "stack beyond the return address";
        std::string text;
        for (std::uint16_t at = call.result.registers.de; call.machine->memory[at] != '$'; ++at) {
            text += static_cast<char>(call.machine->memory[at]);
        }
        EXPECT_EQ(text, texts[code]) << "code " << code;
        expect_contract(call, 0, 0);
    }
}

}  // namespace
}  // namespace vorska
