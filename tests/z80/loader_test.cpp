// vorska_load on the test machine: every example at every page, random
// modules of every size class, hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "module/format.h"
#include "module/module_reader.h"
#include "module/relocation_image.h"
#include "module/zero_run_packer.h"
#include "z80/loader_fixture.h"
#include "z80/program_like.h"

namespace vorska {
namespace {

using testing::ExampleModule;
using testing::Load;
using testing::with_file_size;

enum class Placement { packed, unpacked, in_place };

const char* placement_name(Placement placement)
{
    switch (placement) {
        case Placement::packed:
            return "packed";
        case Placement::unpacked:
            return "unpacked";
        case Placement::in_place:
            return "unpacked in place";
    }
    return "?";
}

// The registers the routine keeps are kept, and it used at most 16 bytes of
// stack.
void expect_registers_kept(const Load& load)
{
    const testing::Registers& r = load.result.registers;
    const testing::Registers kept = testing::kept_registers();
    EXPECT_EQ(r.iy, kept.iy);
    EXPECT_EQ(r.af2, kept.af2);
    EXPECT_EQ(r.bc2, kept.bc2);
    EXPECT_EQ(r.de2, kept.de2);
    EXPECT_EQ(r.hl2, kept.hl2);
    EXPECT_EQ(r.iff1, kept.iff1);
    EXPECT_EQ(r.iff2, kept.iff2);
    EXPECT_GE(load.machine->lowest_sp + 16, load.entry_sp) << "more than 16 bytes of stack";
}

// No byte of memory changed outside [start, end) and the stack.
void expect_unchanged_outside(const Load& load, std::size_t start, std::size_t end)
{
    const auto& memory = load.machine->memory;
    const std::size_t stack_low = load.entry_sp - 16;
    std::size_t changed = 0;
    std::size_t first_changed = 0;
    for (std::size_t j = 0; j < memory.size(); ++j) {
        const bool allowed = (j >= start && j < end) || (j >= stack_low && j < load.entry_sp + 2u);
        if (!allowed && memory[j] != load.before[j]) {
            first_changed = changed++ == 0 ? j : first_changed;
        }
    }
    EXPECT_EQ(changed, 0U) << changed << " bytes changed outside 0x" << std::hex << start << "-0x"
                           << end << ", the first at 0x" << first_changed;
}

// The checks every successful load must pass: carry clear, HL at the page,
// the kept registers kept, the code as relocate_module makes it, the header
// as stored, and nothing changed outside the destination and the stack.
void expect_loaded(const Load& load, const Bytes& file, const Bytes& unpacked, unsigned page)
{
    ASSERT_EQ(load.result.stop, testing::Stop::warm_boot) << testing::stop_name(load.result.stop);
    ASSERT_FALSE(testing::carry_of(load)) << "error code " << int(testing::a_of(load));
    EXPECT_EQ(load.result.registers.hl, page * page_size);
    expect_registers_kept(load);

    Bytes code;
    ASSERT_TRUE(relocate_module(unpacked, static_cast<std::uint8_t>(page), code));
    const std::size_t start = page * page_size;
    const auto& memory = load.machine->memory;
    const Bytes loaded(memory.begin() + static_cast<std::ptrdiff_t>(start),
                       memory.begin() + static_cast<std::ptrdiff_t>(start + code.size()));
    std::copy(file.begin(), file.begin() + header_size, code.begin());  // the header as stored
    EXPECT_EQ(loaded, code) << "page " << page;
    // The bmap right after the code, its bits for bytes 8 and 9 cleared.
    Bytes bmap(unpacked.begin() + static_cast<std::ptrdiff_t>(code.size()), unpacked.end());
    bmap[1] &= 0x3F;
    const auto bmap_start = memory.begin() + static_cast<std::ptrdiff_t>(start + code.size());
    EXPECT_TRUE(std::equal(bmap.begin(), bmap.end(), bmap_start)) << "the bmap, page " << page;
    expect_unchanged_outside(load, start, start + unpacked.size());
}

const Bytes& file_of(const ExampleModule& example, Placement placement)
{
    return placement == Placement::packed ? example.packed : example.unpacked;
}

// The assembler's image of `example` at every page of `pages`, assembled a
// few at a time side by side.
std::vector<Bytes> images_at_pages(const ExampleModule& example, const std::vector<unsigned>& pages)
{
    std::vector<Bytes> images(pages.size());
    const std::size_t workers = std::max(2U, std::thread::hardware_concurrency());
    std::vector<std::future<void>> running;
    for (std::size_t w = 0; w < workers; ++w) {
        running.push_back(std::async(std::launch::async, [&, w] {
            for (std::size_t j = w; j < pages.size(); j += workers) {
                images[j] = testing::example_image_at(example, pages[j]);
            }
        }));
    }
    for (auto& job : running) {
        job.get();
    }
    return images;
}

// The assembler's image at every page for the small examples; for the
// largest, whose assembly takes a tenth of a second, at the lowest and
// highest pages, around the middle and a spread between.  At every page
// the load is compared with relocate_module, which vorska-check
// --all-pages (CheckCommand.ExamplesRelocateAtEveryPage) proves equal to
// the assembler at every page.
std::vector<unsigned> pages_to_assemble(const ExampleModule& example,
                                        const std::vector<unsigned>& pages)
{
    if (example.image.size() < 4096) {
        return pages;
    }
    std::vector<unsigned> chosen;
    for (std::size_t j = 0; j < pages.size(); ++j) {
        if (j < 2 || j + 2 >= pages.size() || j % 37 == 0 || pages[j] == 0x7F || pages[j] == 0x80) {
            chosen.push_back(pages[j]);
        }
    }
    return chosen;
}

// Registered from the names alone: a test process builds only the example it
// runs.
class LoaderExamples : public ::testing::TestWithParam<std::string> {};

TEST_P(LoaderExamples, EveryPageInEveryPlacementIsTheAssemblersImage)
{
    const ExampleModule& example = testing::example_module(GetParam());
    const std::vector<unsigned> pages = testing::fitting_pages(example.unpacked.size());
    ASSERT_FALSE(pages.empty());
    const std::vector<unsigned> assembled = pages_to_assemble(example, pages);
    const std::vector<Bytes> images = images_at_pages(example, assembled);
    for (const Placement placement :
         {Placement::packed, Placement::unpacked, Placement::in_place}) {
        const Bytes& file = file_of(example, placement);
        for (const unsigned page : pages) {
            SCOPED_TRACE(example.name + " " + placement_name(placement) + " at page " +
                         std::to_string(page));
            const long at = placement == Placement::in_place ? long(page * page_size) : -1;
            const Load load = testing::load_module(file, page, example.unpacked.size(), at);
            expect_loaded(load, file, example.unpacked, page);
            const auto found = std::find(assembled.begin(), assembled.end(), page);
            if (found == assembled.end()) {
                continue;
            }
            const Bytes& image = images[static_cast<std::size_t>(found - assembled.begin())];
            ASSERT_EQ(image.size(), example.image.size());
            const auto loaded = load.machine->memory.begin() + page * page_size;
            EXPECT_TRUE(std::equal(image.begin() + header_size, image.end(), loaded + header_size))
                << "the loaded program differs from the assembler's at its origin";
        }
    }
}

std::string example_name(const ::testing::TestParamInfo<std::string>& info)
{
    return info.param;
}

INSTANTIATE_TEST_SUITE_P(ExampleModules, LoaderExamples,
                         ::testing::ValuesIn(testing::example_names()), example_name);

// ---- Random modules of every size class ---------------------------------

// A program-like image of `length` bytes (short instructions, scattered
// zeros, now and then a block of zeros) and its twin one page up, which
// differs at random bytes by +1 and may end early.
void random_pair(std::size_t length, std::mt19937& random, Bytes& low, Bytes& high)
{
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<int> percent(0, 99);
    low.assign(length, 0);
    for (std::size_t j = 0; j < length; ++j) {
        const int roll = percent(random);
        if (roll < 3) {
            j += static_cast<std::size_t>(percent(random) * 4);  // a block of zeros
        } else if (roll >= 30) {
            low[j] = static_cast<std::uint8_t>(byte(random));
        }
    }
    high = low;
    for (std::size_t j = 0; j < length; ++j) {
        if (percent(random) < 6) {
            ++high[j];
        }
    }
    if (length > 0 && percent(random) < 25) {
        high.resize(length - static_cast<std::size_t>(percent(random)) * length / 400);
    }
}

// The pages a generated module is loaded at: the lowest and the highest it
// fits at, and two between.
std::vector<unsigned> pages_to_load(std::size_t unpacked_size)
{
    const std::vector<unsigned> fit = testing::fitting_pages(unpacked_size);
    return {fit.front(), 1, 0x5A, fit.back()};
}

TEST(LoaderRandomModules, EverySizeClassLoadsAsRelocateModuleMakesIt)
{
    std::mt19937 random(0x10AD);
    const std::size_t lengths[] = {1,   9,    10,   11,   16,   17,   255,   256,  257,
                                   511, 1000, 2048, 4097, 8191, 9000, 12345, 14336};
    for (const std::size_t length : lengths) {
        Bytes low;
        Bytes high;
        random_pair(length, random, low, high);
        Bytes unpacked;
        Bytes packed;
        ASSERT_TRUE(make_module_image(low, high, unpacked));
        ASSERT_TRUE(pack_module_bytes(unpacked.data(), unpacked.size(), packed));
        const std::vector<unsigned> pages = pages_to_load(unpacked.size());
        for (const Bytes* file : {&unpacked, &packed}) {
            if (file == &packed && packed.size() == unpacked.size()) {
                continue;  // one form only; see LoaderForms
            }
            for (const unsigned page : pages) {
                SCOPED_TRACE("length " + std::to_string(length) +
                             (file == &packed ? " packed" : "") + " page " + std::to_string(page));
                const Load load = testing::load_module(*file, page, unpacked.size());
                expect_loaded(load, *file, unpacked, page);
            }
        }
    }
}

// ---- Hostile files -------------------------------------------------------

const ExampleModule& hello()
{
    return testing::example_module("hello");
}

// The offset in `packed` of the mark of its last run pair.
std::size_t last_pair_mark(const Bytes& packed)
{
    std::size_t last = 0;
    for (std::size_t at = reserved_prefix_size; at < packed.size(); ++at) {
        if (packed[at] == run_pair_mark) {
            last = at++;
        }
    }
    return last;
}

Bytes empty_module(std::size_t file_size, std::uint16_t checksum)
{
    Bytes file(header_size, 0);
    ModuleHeader header;
    header.file_size = static_cast<std::uint16_t>(file_size);
    header.checksum = checksum;
    put_module_header(file.data(), header);
    return file;
}

struct LoadCase {
    std::string name;
    Bytes file;
    unsigned page = 0x40;
    int error = 0;                // the expected error code, 0 for success
    bool writes_nothing = false;  // not even within the destination
};

std::vector<LoadCase> hostile_cases()
{
    const Bytes& unpacked = hello().unpacked;
    const Bytes& packed = hello().packed;
    std::vector<LoadCase> cases;
    auto add = [&](std::string name, Bytes file, int error, bool nothing, unsigned page = 0x40) {
        cases.push_back(LoadCase{std::move(name), std::move(file), page, error, nothing});
    };
    auto changed = [](Bytes file, std::size_t at, std::uint8_t value) {
        file[at] = value;
        return file;
    };
    add("first magic byte", changed(unpacked, 0, 0x4D), testing::load_error_magic, true);
    add("second magic byte", changed(packed, 1, 0x31), testing::load_error_magic, true);
    add("code_size not whole pages", changed(unpacked, 4, 0x80), testing::load_error_sizes, true);
    add("bmap_size one more", changed(packed, 6, 0x21), testing::load_error_sizes, true);
    add("bmap_size high byte", changed(unpacked, 7, 0x01), testing::load_error_sizes, true);
    add("bmap_size for no code", changed(empty_module(0, 0), 6, 0x20), testing::load_error_sizes,
        true);
    add("one byte past 0x10000", unpacked, testing::load_error_fit, true, 0xFF);
    Bytes huge = unpacked;  // 255 pages: sizes that agree but can't fit at any page
    huge[5] = 0xFF;
    put_le16(huge.data() + bmap_size_offset, 0xFF * page_size / 8);
    add("255 pages", huge, testing::load_error_fit, true, 0x00);
    Bytes big = packed;  // 15 pages at page 0xF0: the code fits, its bmap does not
    big[5] = 15;
    put_le16(big.data() + bmap_size_offset, 15 * page_size / 8);
    add("bmap past 0x10000", big, testing::load_error_fit, true, 0xF0);

    const std::size_t mark = last_pair_mark(packed);
    add("stream one byte short", with_file_size(packed, packed.size() - 1),
        testing::load_error_stream, false);
    add("stream cut in its middle", with_file_size(packed, packed.size() / 2),
        testing::load_error_stream, false);
    Bytes cut_pair(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(mark + 1));
    add("stream ends inside a run pair", with_file_size(cut_pair, cut_pair.size()),
        testing::load_error_stream, false);
    Bytes longer = packed;
    longer.push_back(0x55);
    add("a literal past the end", with_file_size(longer, longer.size()), testing::load_error_stream,
        false);
    add("last run 256 zeros", changed(packed, mark + 1, 0x00), testing::load_error_stream, false);
    add("last run one zero short", changed(packed, mark + 1, packed[mark + 1] - 1),
        testing::load_error_stream, false);
    add("file_size inside the prefix", with_file_size(packed, 12), testing::load_error_stream,
        false);
    add("packed checksum", changed(packed, 8, packed[8] ^ 0x01), testing::load_error_checksum,
        false);
    add("unpacked checksum", changed(unpacked, 9, unpacked[9] ^ 0x10), testing::load_error_checksum,
        false);
    add("unpacked code byte", changed(unpacked, 100, unpacked[100] ^ 0x40),
        testing::load_error_checksum, false);

    add("empty module", empty_module(0, 0), 0, true);
    add("empty module packed", empty_module(header_size, 0), 0, true);
    add("empty module at the last page", empty_module(0, 0), 0, true, 0xFF);
    add("empty module with a stream", empty_module(11, 0), testing::load_error_stream, true);
    add("empty module with a checksum", empty_module(header_size, 1), testing::load_error_checksum,
        true);
    return cases;
}

TEST(LoaderHostileFiles, EachCauseHasItsCodeAndWritesNothingItMustNot)
{
    for (const LoadCase& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        const Load load = testing::load_module(c.file, c.page, hello().unpacked.size());
        ASSERT_EQ(load.result.stop, testing::Stop::warm_boot)
            << testing::stop_name(load.result.stop);
        expect_registers_kept(load);
        if (c.error == 0) {
            EXPECT_FALSE(testing::carry_of(load));
            EXPECT_EQ(load.result.registers.hl, c.page * page_size);
        } else {
            EXPECT_TRUE(testing::carry_of(load));
            EXPECT_EQ(testing::a_of(load), c.error);
        }
        const std::size_t start = c.page * page_size;
        const std::size_t end = c.writes_nothing ? start : start + hello().unpacked.size();
        expect_unchanged_outside(load, start, std::min<std::size_t>(end, 0x10000));
    }
}

// ---- Dense relocation ------------------------------------------------------

// Program-like modules with many marked bytes (150 and more per KiB, as in
// music players and CP/M's own code), where most bmap bytes hold marks and
// a bmap byte often holds several.
const testing::ProgramShape dense_shapes[] = {
    {"dense, one page", 256, 180, 0.10, 0.30},
    {"dense with zero runs", 2816, 160, 0.30, 0.30},
    {"dense, few zeros", 5888, 190, 0.05, 0.20},
    {"dense, 56 pages", 56 * page_size, 175, 0.12, 0.20},
};
constexpr double least_dense_marks_per_kib = 150;

TEST(LoaderDenseModules, EachLoadsAsRelocateModuleMakesItInEveryPlacement)
{
    std::uint32_t seed = 0xDE45;
    for (const testing::ProgramShape& shape : dense_shapes) {
        const Bytes unpacked = testing::make_program_module(shape, seed++);
        ASSERT_GE(testing::module_statistics(unpacked).marks_per_kib, least_dense_marks_per_kib)
            << shape.name;
        Bytes packed;
        ASSERT_TRUE(pack_module_bytes(unpacked.data(), unpacked.size(), packed));
        for (const Placement placement :
             {Placement::packed, Placement::unpacked, Placement::in_place}) {
            const Bytes& file = placement == Placement::packed ? packed : unpacked;
            if (placement == Placement::packed && packed.size() == unpacked.size()) {
                continue;  // one form only; see LoaderForms
            }
            for (const unsigned page : pages_to_load(unpacked.size())) {
                SCOPED_TRACE(shape.name + " " + placement_name(placement) + " at page " +
                             std::to_string(page));
                const long at = placement == Placement::in_place ? long(page * page_size) : -1;
                const Load load = testing::load_module(file, page, unpacked.size(), at);
                expect_loaded(load, file, unpacked, page);
            }
        }
    }
}

// A dense module damaged: each cause refused with its code, and nothing
// written outside the destination.
TEST(LoaderDenseModules, DamagedFilesAreRefusedWithTheirCodes)
{
    const Bytes unpacked = testing::make_program_module(dense_shapes[1], 0xBAD);
    Bytes packed;
    ASSERT_TRUE(pack_module_bytes(unpacked.data(), unpacked.size(), packed));
    ASSERT_NE(packed.size(), unpacked.size());
    auto changed = [](Bytes file, std::size_t at, std::uint8_t value) {
        file[at] = value;
        return file;
    };
    // A marked byte of the code, its value changed: the sum no longer holds.
    std::size_t marked = 0;
    const std::size_t code_size = get_module_header(unpacked.data()).code_size;
    for (std::size_t j = reserved_prefix_size; j < code_size && marked == 0; ++j) {
        if (unpacked[code_size + j / bits_per_bmap_byte] & (0x80 >> (j % bits_per_bmap_byte))) {
            marked = j;
        }
    }
    ASSERT_NE(marked, 0U);
    const std::size_t mark = last_pair_mark(packed);
    const struct {
        const char* name;
        Bytes file;
        int error;
    } cases[] = {
        {"stream one byte short", with_file_size(packed, packed.size() - 1),
         testing::load_error_stream},
        {"stream cut in its middle", with_file_size(packed, packed.size() / 2),
         testing::load_error_stream},
        {"last run one zero longer", changed(packed, mark + 1, packed[mark + 1] + 1),
         testing::load_error_stream},
        {"packed checksum", changed(packed, 9, packed[9] ^ 0x01), testing::load_error_checksum},
        {"a marked byte", changed(unpacked, marked, unpacked[marked] ^ 0x04),
         testing::load_error_checksum},
        {"a bmap byte", changed(unpacked, code_size + 5, unpacked[code_size + 5] ^ 0x20),
         testing::load_error_checksum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned page = 0x30;
        const Load load = testing::load_module(c.file, page, unpacked.size());
        ASSERT_EQ(load.result.stop, testing::Stop::warm_boot);
        EXPECT_TRUE(testing::carry_of(load));
        EXPECT_EQ(testing::a_of(load), c.error);
        expect_registers_kept(load);
        expect_unchanged_outside(load, page * page_size, page * page_size + unpacked.size());
    }
}

// A file of exactly code_size + bmap_size bytes is read as unpacked.  The
// packer makes one of a module whose zero runs are all two bytes long; read
// as unpacked its checksum does not hold, and the routine says so.
TEST(LoaderForms, PackedFileOfTheUnpackedLengthIsReadAsUnpacked)
{
    Bytes low(256);
    for (std::size_t j = 0; j < low.size(); ++j) {
        low[j] = static_cast<std::uint8_t>(1 + j % 200);
    }
    low[40] = low[41] = 0;
    Bytes high = low;
    for (std::size_t j = 0; j < low.size(); j += 8) {
        ++high[j];  // no bmap byte is zero
    }
    Bytes unpacked;
    Bytes packed;
    ASSERT_TRUE(make_module_image(low, high, unpacked));
    ASSERT_TRUE(pack_module_bytes(unpacked.data(), unpacked.size(), packed));
    ASSERT_EQ(packed.size(), unpacked.size());
    ASSERT_NE(packed, unpacked);

    const Load as_unpacked = testing::load_module(unpacked, 0x30, unpacked.size());
    expect_loaded(as_unpacked, unpacked, unpacked, 0x30);
    const Load as_packed = testing::load_module(packed, 0x30, unpacked.size());
    ASSERT_EQ(as_packed.result.stop, testing::Stop::warm_boot);
    EXPECT_TRUE(testing::carry_of(as_packed));
    EXPECT_EQ(testing::a_of(as_packed), testing::load_error_checksum);
}

}  // namespace
}  // namespace vorska
