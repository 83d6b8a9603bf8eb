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

namespace vorska {
namespace {

using testing::ExampleModule;
using testing::Load;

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

// The checks every successful load must pass: carry clear, HL at the page,
// the kept registers kept, at most 16 bytes of stack, the code as
// relocate_module makes it, the header as stored, and nothing changed
// outside the destination and the stack.
void expect_loaded(const Load& load, const Bytes& file, const Bytes& unpacked, unsigned page)
{
    ASSERT_EQ(load.result.stop, testing::Stop::warm_boot) << testing::stop_name(load.result.stop);
    const testing::Registers& r = load.result.registers;
    ASSERT_FALSE(testing::carry_of(load)) << "error code " << int(testing::a_of(load));
    EXPECT_EQ(r.hl, page * page_size);
    const testing::Registers kept = testing::kept_registers();
    EXPECT_EQ(r.iy, kept.iy);
    EXPECT_EQ(r.af2, kept.af2);
    EXPECT_EQ(r.bc2, kept.bc2);
    EXPECT_EQ(r.de2, kept.de2);
    EXPECT_EQ(r.hl2, kept.hl2);
    EXPECT_EQ(r.iff1, kept.iff1);
    EXPECT_EQ(r.iff2, kept.iff2);
    EXPECT_GE(load.machine->lowest_sp + 16, load.entry_sp) << "more than 16 bytes of stack";

    Bytes code;
    ASSERT_TRUE(relocate_module(unpacked, static_cast<std::uint8_t>(page), code));
    const std::size_t start = page * page_size;
    const auto& memory = load.machine->memory;
    const Bytes loaded(memory.begin() + static_cast<std::ptrdiff_t>(start),
                       memory.begin() + static_cast<std::ptrdiff_t>(start + code.size()));
    std::copy(file.begin(), file.begin() + header_size, code.begin());  // the header as stored
    EXPECT_EQ(loaded, code) << "page " << page;

    const std::size_t end = start + unpacked.size();
    const std::size_t stack_low = load.entry_sp - 16;
    std::size_t changed = 0;
    std::size_t first_changed = 0;
    for (std::size_t j = 0; j < memory.size(); ++j) {
        const bool allowed = (j >= start && j < end) || (j >= stack_low && j < load.entry_sp + 2u);
        if (!allowed && memory[j] != load.before[j]) {
            first_changed = changed++ == 0 ? j : first_changed;
        }
    }
    EXPECT_EQ(changed, 0U) << "bytes changed outside the destination, the first at " << std::hex
                           << first_changed;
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
                images[j] = testing::example_image_at(example, pages[j] * page_size);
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
// highest pages, around the middle and a spread between.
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

class LoaderExamples : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LoaderExamples, EveryPageInEveryPlacementIsTheAssemblersImage)
{
    const ExampleModule& example = testing::example_modules().at(GetParam());
    const std::vector<unsigned> pages = testing::fitting_pages(example.unpacked.size());
    ASSERT_FALSE(pages.empty());
    const std::vector<unsigned> assembled = pages_to_assemble(example, pages);
    const std::vector<Bytes> images = images_at_pages(example, assembled);
    for (const Placement placement : {Placement::packed, Placement::unpacked, Placement::in_place}) {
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

std::string example_name(const ::testing::TestParamInfo<std::size_t>& info)
{
    return testing::example_modules().at(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Examples, LoaderExamples,
                         ::testing::Range<std::size_t>(0, testing::example_modules().size()),
                         example_name);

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

TEST(LoaderRandomModules, EverySizeClassLoadsAsRelocateModuleMakesIt)
{
    std::mt19937 random(0x10AD);
    const std::size_t lengths[] = {1,    9,    10,   11,   16,   17,   255,  256,  257,
                                   511,  1000, 2048, 4097, 8191, 9000, 12345, 14336};
    for (const std::size_t length : lengths) {
        Bytes low;
        Bytes high;
        random_pair(length, random, low, high);
        Bytes unpacked;
        Bytes packed;
        ASSERT_TRUE(make_module_image(low, high, unpacked));
        ASSERT_TRUE(pack_module_bytes(unpacked.data(), unpacked.size(), packed));
        const std::vector<unsigned> fit = testing::fitting_pages(unpacked.size());
        const unsigned pages[] = {fit.front(), 1, 0x5A, fit.back()};
        for (const Bytes* file : {&unpacked, &packed}) {
            if (file == &packed && packed.size() == unpacked.size()) {
                continue;  // one form only; see LoaderForms
            }
            for (const unsigned page : pages) {
                SCOPED_TRACE("length " + std::to_string(length) + (file == &packed ? " packed" : "") +
                             " page " + std::to_string(page));
                const Load load = testing::load_module(*file, page, unpacked.size());
                expect_loaded(load, *file, unpacked, page);
            }
        }
    }
}

}  // namespace
}  // namespace vorska
