#include "driver/examine/cpm_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver/examine/options.h"
#include "module/format.h"
#include "test_support.h"
#include "z80/loader_fixture.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::golden_path;

using testing::examine_in_process;

// ---- CP/M forms ----------------------------------------------------------

// The form that `option` (and its value) makes of the module file `module`,
// written to standard output; a test failure when it isn't written.
Bytes cpm_form(const std::vector<std::string>& option, const Bytes& module)
{
    TempDir dir;
    testing::write_file(dir.path / "m.dll", module);
    std::vector<std::string> words = option;
    words.insert(words.end(), {"-o", "-", (dir.path / "m.dll").string()});
    const testing::InProcessRun outcome = examine_in_process(words);
    EXPECT_EQ(outcome.status, examine_sound) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    return Bytes(outcome.out.begin(), outcome.out.end());
}

// What a PRL file holds: its header's code length, its code and its bitmap;
// a test failure when the layout is not a PRL's.
struct Prl {
    std::size_t length = 0;
    Bytes code;
    Bytes bitmap;
};

Prl read_prl(const Bytes& file)
{
    Prl prl;
    EXPECT_GE(file.size(), prl_header_size);
    if (file.size() < prl_header_size) {
        return prl;
    }
    EXPECT_EQ(file[0], 0);
    prl.length = get_le16(file.data() + prl_code_length_offset);
    EXPECT_TRUE(std::all_of(file.begin() + 3, file.begin() + prl_header_size,
                            [](std::uint8_t b) { return b == 0; }));
    const std::size_t end = prl_header_size + prl.length + prl.length / bits_per_bmap_byte;
    EXPECT_EQ(file.size(), (end + cpm_record_size - 1) / cpm_record_size * cpm_record_size);
    if (file.size() < end) {
        return prl;
    }
    EXPECT_TRUE(std::all_of(file.begin() + static_cast<long>(end), file.end(),
                            [](std::uint8_t b) { return b == 0; }));
    const auto code = file.begin() + prl_header_size;
    prl.code.assign(code, code + static_cast<long>(prl.length));
    prl.bitmap.assign(code + static_cast<long>(prl.length), file.begin() + static_cast<long>(end));
    return prl;
}

// The PRL's code as CP/M puts it at page `page`: each marked byte plus
// page - 1, as the code stands at 0x0100.
Bytes load_prl(const Prl& prl, unsigned page)
{
    Bytes code = prl.code;
    for (std::size_t j = 0; j < code.size(); ++j) {
        if (is_marked(prl.bitmap.data(), j)) {
            code[j] = static_cast<std::uint8_t>(code[j] + page - 1);
        }
    }
    return code;
}

constexpr unsigned prl_load_pages[] = {0x01, 0x42, 0xA0};

// The module's part of a PRL's code, `code` from `at` on, as loaded at
// `page`: bytes 0-1 a JR to 16, 2-9 zero, the rest the assembler's image
// at that page and its zero fill.
void expect_module_at(const testing::ExampleModule& example, const Bytes& code, std::size_t at,
                      unsigned page)
{
    const Bytes image = testing::example_image_at(example, page);
    const std::size_t code_size = get_module_header(example.unpacked.data()).code_size;
    ASSERT_GE(code.size(), at + code_size);
    EXPECT_EQ(code[at], 0x18);
    EXPECT_EQ(code[at + 1], 0x0E);
    EXPECT_TRUE(std::all_of(code.begin() + static_cast<long>(at + 2),
                            code.begin() + static_cast<long>(at + header_size),
                            [](std::uint8_t b) { return b == 0; }));
    Bytes expected = image;
    expected.resize(code_size, 0);
    EXPECT_TRUE(std::equal(expected.begin() + header_size, expected.end(),
                           code.begin() + static_cast<long>(at + header_size)));
}

TEST(ExamineCpmForms, PrlLoadedAtAPageIsTheAssemblersImageThere)
{
    for (const testing::ExampleModule& example : testing::example_modules()) {
        const Prl prl = read_prl(cpm_form({"--prl"}, example.packed));
        EXPECT_EQ(prl.length, get_module_header(example.unpacked.data()).code_size);
        // No mark on the jump and the zeros that replace the header.
        EXPECT_EQ(prl.bitmap.at(0), 0);
        EXPECT_EQ(prl.bitmap.at(1) & 0xC0, 0);
        for (const unsigned page : prl_load_pages) {
            SCOPED_TRACE(example.name + " at page " + std::to_string(page));
            expect_module_at(example, load_prl(prl, page), 0, page);
        }
    }
}

TEST(ExamineCpmForms, RsxHasItsPrefixAndLoadsLikeTheAssembler)
{
    const std::string rsx_source =
        testing::read_text(testing::source_dir() / "loader" / "vorska_rsx.a");
    for (const testing::ExampleModule& example : testing::example_modules()) {
        const Prl prl = read_prl(cpm_form({"--rsx=Where1"}, example.packed));
        EXPECT_EQ(prl.length, page_size + get_module_header(example.unpacked.data()).code_size);
        ASSERT_GE(prl.code.size(), page_size);
        const Bytes& page0 = prl.code;
        EXPECT_TRUE(
            std::all_of(page0.begin(), page0.begin() + 6, [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(page0[6], 0xC3);  // jp start
        EXPECT_EQ(page0[9], 0xC3);  // jp next, its address the loader's
        EXPECT_EQ(get_le16(page0.data() + 10), 0);
        EXPECT_EQ(get_le16(page0.data() + 12), 0);  // prev
        EXPECT_EQ(page0[14], 0xFF);                 // removed at the next warm boot
        EXPECT_EQ(page0[15], 0);                    // banked and non-banked
        EXPECT_EQ(std::string(page0.begin() + rsx_name_offset,
                              page0.begin() + rsx_name_offset + rsx_name_length),
                  "WHERE1  ");
        EXPECT_EQ(page0[24], 0);
        EXPECT_EQ(get_le16(page0.data() + 25), 0);
        for (const unsigned page : prl_load_pages) {
            SCOPED_TRACE(example.name + " with the RSX at page " + std::to_string(page));
            const Bytes loaded = load_prl(prl, page);
            char org[32];
            std::snprintf(org, sizeof org, "\tORG\t#%02X00\n", page);
            Bytes expected = testing::assemble_text(org + rsx_source);
            ASSERT_EQ(expected.size(), page_size);
            std::copy(loaded.begin() + rsx_name_offset,
                      loaded.begin() + rsx_name_offset + rsx_name_length,
                      expected.begin() + rsx_name_offset);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), loaded.begin()));
            expect_module_at(example, loaded, page_size, page + 1);
        }
    }
}

TEST(ExamineCpmForms, ComOfHelloIsCpmRun)
{
    const Bytes hello = testing::read_file(VORSKA_HELLO_MODULE);
    EXPECT_EQ(cpm_form({"--com"}, hello), testing::read_file(VORSKA_CPM_RUN));
    // From the unpacked file the same program: it carries the packed form.
    EXPECT_EQ(cpm_form({"--com"}, testing::example_modules().front().unpacked),
              testing::read_file(VORSKA_CPM_RUN));
}

// The module file of a code image of `pages` pages with nothing relocated.
Bytes module_of_pages(std::size_t pages)
{
    const Bytes image(pages * page_size, 0x11);
    return testing::make_module(image, image);
}

// The memory that the COM of a module of `pages` pages needs: 0x0100, the
// start (what the COM of hello has before hello's module), the packed
// module, its code and bmap.
std::size_t com_memory(std::size_t pages)
{
    const Bytes hello = testing::example_modules().front().packed;
    const std::size_t start = cpm_form({"--com"}, hello).size() - hello.size();
    const Bytes module = module_of_pages(pages);
    return cpm_program_origin + start + testing::pack(module).size() + module.size();
}

TEST(ExamineCpmForms, RefusalsWriteNothingAndExitWithOne)
{
    struct Refusal {
        std::vector<std::string> option;
        Bytes module;
        std::string message;
    };
    const Bytes hello = testing::example_modules().front().packed;
    const Bytes empty = testing::golden("empty.dll");
    const Refusal refusals[] = {
        {{"--com"}, empty, "an empty module has no code to run"},
        {{"--prl"}, empty, "an empty module has no code to run"},
        {{"--rsx", "E"}, empty, "an empty module has no code to run"},
        {{"--com"},
         module_of_pages(119),
         "too large for a CP/M program: it needs " + std::to_string(com_memory(119)) +
             " bytes of memory from 0x0000, more than 64 KiB"},
        // The RSX: 0x0100 + its own page + 255 pages of code.
        {{"--rsx", "BIG"},
         module_of_pages(255),
         "too large for an RSX: it needs 65792 bytes of memory from 0x0000, more than 64 KiB"},
        {{"--rsx", "NINECHARS"}, hello, "an RSX name has 1 to 8 characters; 'NINECHARS' has 9"},
        {{"--rsx="}, hello, "an RSX name has 1 to 8 characters; '' has 0"},
        {{"--rsx", "A.B"},
         hello,
         "the RSX name 'A.B' holds 0x2E, which is not a character of a CP/M name (letters, "
         "digits and !#$&'-@^_`{}~)"},
        {{"--rsx", "a b"},
         hello,
         "the RSX name 'a b' holds 0x20, which is not a character of a CP/M name (letters, "
         "digits and !#$&'-@^_`{}~)"},
        {{"--rsx", "\xC3\xA9t\xC3\xA9"},
         hello,
         "the RSX name '\xC3\xA9t\xC3\xA9' holds 0xC3, which is not a character of a CP/M name "
         "(letters, digits and !#$&'-@^_`{}~)"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.option.front() + " " + refusal.message);
        TempDir dir;
        testing::write_file(dir.path / "m.dll", refusal.module);
        std::vector<std::string> words = refusal.option;
        words.insert(words.end(),
                     {"-o", (dir.path / "out").string(), (dir.path / "m.dll").string()});
        const testing::InProcessRun outcome = examine_in_process(words);
        EXPECT_EQ(outcome.status, examine_damaged);
        // The last line: the empty module's warning may come first.
        EXPECT_TRUE(outcome.err.ends_with("vorska-examine: " + (dir.path / "m.dll").string() +
                                          ": " + refusal.message + "\n"))
            << outcome.err;
        EXPECT_EQ(testing::file_names(dir.path), std::vector<std::string>{"m.dll"});
        // Nor anything on standard output.
        words[words.size() - 2] = "-";
        const testing::InProcessRun to_stdout = examine_in_process(words);
        EXPECT_EQ(to_stdout.status, examine_damaged);
        EXPECT_EQ(to_stdout.out, "");
    }
    EXPECT_GT(com_memory(119), cpm_memory_size);
    EXPECT_LE(com_memory(118), cpm_memory_size);
    // One page less, and they are written.
    EXPECT_FALSE(cpm_form({"--com"}, module_of_pages(118)).empty());
    EXPECT_FALSE(cpm_form({"--rsx", "BIG"}, module_of_pages(254)).empty());
    EXPECT_FALSE(cpm_form({"--prl"}, module_of_pages(255)).empty());
}

// The forms go wherever -o sends them: a file replaced whole, a FIFO.
TEST(ExamineCpmForms, FormsAreWrittenAsOtherOutputIs)
{
    const Bytes module = testing::example_modules().front().packed;
    TempDir dir;
    testing::write_file(dir.path / "m.dll", module);
    for (const std::vector<std::string>& option :
         {std::vector<std::string>{"--com"}, {"--prl"}, {"--rsx", "HELLO"}}) {
        SCOPED_TRACE(option.front());
        const Bytes expected = cpm_form(option, module);
        testing::write_text(dir.path / "out", "old");
        std::vector<std::string> words = option;
        words.insert(words.end(),
                     {"-o", (dir.path / "out").string(), (dir.path / "m.dll").string()});
        EXPECT_EQ(examine_in_process(words).status, examine_sound);
        EXPECT_EQ(testing::read_file(dir.path / "out"), expected);
        const fs::path fifo = dir.path / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Bytes received;
        std::thread reader([&] { received = testing::read_file(fifo); });
        words[words.size() - 2] = fifo.string();
        EXPECT_EQ(examine_in_process(words).status, examine_sound);
        reader.join();
        EXPECT_EQ(received, expected);
        fs::remove(fifo);
    }
}

}  // namespace
}  // namespace vorska
