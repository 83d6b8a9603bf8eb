// The vorska command as a user runs it: the real binary in a real directory,
// with the real assembler front end, or with a stand-in assembler where a
// failure of the assembler has to be shown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver/common/work_directory.h"
#include "module/format.h"
#include "module/module_reader.h"
#include "module/relocation_image.h"
#include "module/zero_run_packer.h"
#include "source/origin_variants.h"
#include "test_support.h"
#include "user_contract.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::ok_text;
using testing::read_file;
using testing::read_text;
using testing::run_in;
using testing::shell_quote;
using testing::TempDir;
using testing::tools_dir;
using testing::usage_text;
using testing::vorska_binary;
using testing::write_file;
using testing::write_script;
using testing::write_text;

// The size report expected for an image of `length` bytes. The code and bmap sizes print in
// hexadecimal with at least four digits, so that 3 would show as 0003 and 14337 as 3801, while the
// file size is decimal.
std::string size_lines(std::uint64_t length)
{
    const ModuleSizes sizes = module_sizes(length);
    char text[200];
    std::snprintf(text, sizeof text,
                  "Size of code is %4.4llX bytes\nSize of bmap is %4.4llX bytes\n"
                  "Size of file is %llu bytes\n",
                  static_cast<unsigned long long>(sizes.code_size),
                  static_cast<unsigned long long>(sizes.bmap_size),
                  static_cast<unsigned long long>(sizes.file_size));
    return text;
}

// Looks at the name itself without following a link, so a symbolic link that dangles or loops
// counts as there. A lookup that fails gives false instead of throwing.
bool is_there(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Each test has a temporary directory of its own and runs the command inside it, so whatever work
// files and modules are found there come from that test alone.
class VorskaCommand : public ::testing::Test {
protected:
    TempDir dir;

    // Runs vorska with `arguments` (already quoted) in the test directory,
    // the real front end first on PATH.
    CommandResult vorska(const std::string& arguments)
    {
        return run_in(dir.path, shell_quote(vorska_binary().string()) + " " + arguments,
                      tools_dir().string());
    }

    // The same with a stand-in `zmac` from the directory `bin` of the test.
    CommandResult vorska_with_stand_in(const std::string& arguments, std::string_view script)
    {
        fs::create_directories(dir.path / "bin");
        write_script(dir.path / "bin", "zmac", script);
        return run_in(dir.path, shell_quote(vorska_binary().string()) + " " + arguments,
                      (dir.path / "bin").string());
    }

    // One leftover name is enough for true, so expecting false checks that every file in
    // build_work_files was removed.
    bool has_work_files() const
    {
        for (const char* name : build_work_files) {
            if (is_there(dir.path / name)) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(VorskaCommand, WithoutArgumentsPrintsTheUsageLine)
{
    const CommandResult result = vorska("");
    // In these tests a completed module gives status 1, while failures, refusals and the usage
    // line give 0, the reverse of what a shell takes for success.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, usage_text);
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST_F(VorskaCommand, MissingOrEmptySourceArgumentFailsSilently)
{
    // The shell turns '' into an argument that is there but empty, unlike no argument at all,
    // which prints the usage line. The last case shows that asking for an unpacked module doesn't
    // change how a missing source ends.
    for (const std::string arguments : {"missing.a", "''", "missing.a 0"}) {
        const CommandResult result = vorska(arguments);
        EXPECT_EQ(result.status, 0) << arguments;
        EXPECT_EQ(result.output, "") << arguments;
        EXPECT_TRUE(fs::is_empty(dir.path)) << arguments;
    }
}

// Every example, built by the real assembler: the exact output, a module
// that reads back, and code that, placed at any page, is what the assembler
// makes of the source at that page.
class ExampleBuild : public ::testing::TestWithParam<fs::path> {};

TEST_P(ExampleBuild, BuildsAModuleThatRelocatesToEveryPage)
{
    TempDir dir;
    const fs::path source = GetParam();
    // The build puts its module beside the source, so a copy keeps the directory of the examples
    // as it was.
    fs::copy_file(source, dir.path / "prog.a");
    const std::string text = read_text(source);

    // The unpacked build comes first because its module can be compared and relocated as it
    // stands. Its bytes are read at once, since the packed build further down writes the same
    // prog.dll.
    const CommandResult unpacked =
        run_in(dir.path, shell_quote(vorska_binary().string()) + " prog.a 0", tools_dir().string());
    ASSERT_EQ(unpacked.status, 1) << unpacked.output;
    const Bytes module = read_file(dir.path / "prog.dll");

    // The assembler's own image at page 0 is the reference: its length gives the size lines, and
    // its bytes past the header are the code the module must hold.
    const Bytes low = testing::assemble_at_page(text, 0);
    ASSERT_FALSE(low.empty());
    EXPECT_EQ(unpacked.output, "ZMAC finish\n\n" + size_lines(low.size()) + ok_text);
    // Has to stop the test on a mismatch: the comparison below reads as far into `module` as `low`
    // is long and has no check of its own for the end.
    ASSERT_EQ(module.size(), module_sizes(low.size()).file_size);
    EXPECT_TRUE(has_module_magic(module.data()));
    EXPECT_TRUE(std::equal(low.begin() + static_cast<long>(header_size), low.end(),
                           module.begin() + static_cast<long>(header_size)));

    for (const unsigned page : {1U, 2U, 0x37U, 0x80U, 0xC3U}) {
        const std::size_t code_size = get_module_header(module.data()).code_size;
        // Code may end exactly at 0x10000, the top of the 64 KiB address space, but not past it. A
        // long example skips the high pages here instead of failing on them.
        if (page * page_size + code_size > 0x10000) {
            continue;
        }
        Bytes placed;
        ASSERT_TRUE(relocate_module(module, static_cast<std::uint8_t>(page), placed));
        const Bytes at_page = testing::assemble_at_page(text, page);
        ASSERT_EQ(at_page.size(), low.size()) << "page " << page;
        EXPECT_TRUE(std::equal(at_page.begin() + static_cast<long>(header_size), at_page.end(),
                               placed.begin() + static_cast<long>(header_size)))
            << "page " << page;
    }
    EXPECT_TRUE(is_there(dir.path / "prog.a"));
    EXPECT_FALSE(is_there(dir.path / "1.a") || is_there(dir.path / "2.bin"));

    // Packed: the same build with the packed length line, and the packed
    // file is the canonical packing of the unpacked one.
    const CommandResult packed =
        run_in(dir.path, shell_quote(vorska_binary().string()) + " prog.a", tools_dir().string());
    ASSERT_EQ(packed.status, 1) << packed.output;
    Bytes expected;
    // Packed from the bytes the unpacked build left, so the check below also requires both builds
    // to have made the same module before packing.
    ASSERT_TRUE(pack_module_bytes(module.data(), module.size(), expected));
    EXPECT_EQ(read_file(dir.path / "prog.dll"), expected);
    EXPECT_EQ(packed.output, "ZMAC finish\n\n" + size_lines(low.size()) + "Compressed size is " +
                                 std::to_string(expected.size()) + " bytes\n" + ok_text);
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleBuild, ::testing::ValuesIn(testing::example_sources()),
                         [](const ::testing::TestParamInfo<fs::path>& param_info) {
                             // GoogleTest wants names of letters, digits and underscores, each
                             // used once, so the stem of every example file has to keep to that.
                             return param_info.param.stem().string();
                         });

TEST_F(VorskaCommand, SourceInAnotherDirectoryGivesItsModuleThere)
{
    // The dot in v1.0 is deliberate: a suffix searched for in the whole path instead of the file
    // name could be cut at the directory.
    fs::create_directories(dir.path / "src" / "v1.0");
    fs::create_directories(dir.path / "work");
    fs::copy_file(testing::example_sources().front(), dir.path / "src" / "v1.0" / "game.a");
    const CommandResult result =
        run_in(dir.path / "work", shell_quote(vorska_binary().string()) + " ../src/v1.0/game.a",
               tools_dir().string());
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_TRUE(is_there(dir.path / "src" / "v1.0" / "game.dll"));
    // Covers work files as well as the module: the directory the command ran in must end up with
    // nothing in it.
    EXPECT_TRUE(fs::is_empty(dir.path / "work"));
}

TEST_F(VorskaCommand, IncludedFilesAreFoundBesideTheSource)
{
    // The assembler runs on 1.a and 2.a in the current directory; a file
    // the source includes is looked for there first, then beside the source.
    const fs::path src = dir.path / "my src";
    fs::create_directories(src);
    write_text(src / "main.a", "\tORG\t#8000\n\tds 16\nstart:\n\tINCLUDE \"data.a\"\n\tret\n");
    write_text(src / "data.a", "\tld hl,start\n");
    CommandResult result = vorska(shell_quote("my src/main.a") + " 0");
    ASSERT_EQ(result.status, 1) << result.output;
    // 21 10 00 is `ld hl,0010h` and C9 is `ret`. `start` follows the 16 bytes of `ds`, so the
    // included code lies at offset 16 of the module, and the address in it counts from page 0
    // although the source says ORG #8000.
    const Bytes ld_hl_start = {0x21, 0x10, 0x00, 0xC9};
    Bytes module = read_file(src / "main.dll");
    ASSERT_GE(module.size(), 20U);
    EXPECT_EQ(Bytes(module.begin() + 16, module.begin() + 20), ld_hl_start);
    EXPECT_FALSE(has_work_files());

    // A file of the same name in the current directory comes first.
    write_text(dir.path / "data.a", "\tnop\n");
    result = vorska(shell_quote("my src/main.a") + " 0");
    ASSERT_EQ(result.status, 1) << result.output;
    module = read_file(src / "main.dll");
    ASSERT_GE(module.size(), 18U);
    // 00 is the `nop` of the nearer data.a, and the `ret` now follows it directly, so nothing of
    // the other data.a was assembled.
    EXPECT_EQ(Bytes(module.begin() + 16, module.begin() + 18), (Bytes{0x00, 0xC9}));
}

TEST_F(VorskaCommand, AssemblerOutputComesFirstInRunOrder)
{
    // The octal escapes below make the images 21 00 00 and 21 00 01. They differ by one in the
    // high byte of the address, as the assembler's would for `ld hl,$` at page 0 and at page 1.
    write_text(dir.path / "p.a", "\tORG\t#8000\n\tld hl,$\n");
    const CommandResult result = vorska_with_stand_in("p.a", R"(
echo "assembling $1"
case $1 in
1.a) printf '\041\000\000' > 1.bin ;;
2.a) printf '\041\000\001' > 2.bin ;;
esac
)");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "assembling 2.a\nassembling 1.a\nZMAC finish\n\n" + size_lines(3) +
                                 "Compressed size is 21 bytes\n" + ok_text);
    EXPECT_FALSE(has_work_files());
}

TEST_F(VorskaCommand, OnlyASecondArgumentOfExactlyZeroLeavesTheModuleUnpacked)
{
    write_text(dir.path / "p.a", "\tORG\t#8000\n");
    const std::string script = R"(
case $1 in
1.a) printf '\041\000\000' > 1.bin ;;
2.a) printf '\041\000\001' > 2.bin ;;
esac
)";
    // Packing is the default. `00` is not exactly `0`, and in `1 0` the zero comes too late to
    // count, so both still pack; in `0 1` the extra argument changes nothing.
    struct {
        const char* arguments;
        bool packed;
    } const cases[] = {{"p.a 0", false}, {"p.a 0 1", false}, {"p.a 00", true},
                       {"p.a 1", true},  {"p.a ''", true},   {"p.a 1 0", true}};
    for (const auto& c : cases) {
        const CommandResult result = vorska_with_stand_in(c.arguments, script);
        EXPECT_EQ(result.status, 1) << c.arguments;
        const std::string packed_line = c.packed ? "Compressed size is 21 bytes\n" : "";
        EXPECT_EQ(result.output, "ZMAC finish\n\n" + size_lines(3) + packed_line + ok_text)
            << c.arguments;
        // The image of 3 bytes makes a module of 288 bytes, or 21 when packed. The runs share one
        // directory, so the third has to replace a 288-byte p.dll with 21 bytes and leave no tail
        // of the longer file.
        EXPECT_EQ(read_file(dir.path / "p.dll").size(), c.packed ? 21U : 288U) << c.arguments;
    }
}

TEST_F(VorskaCommand, AssemblerThatWritesNoImageEndsTheBuild)
{
    write_text(dir.path / "p.a", "\tORG\t#8000\n\tnop\n");
    const CommandResult result = vorska_with_stand_in("p.a", "exit 1\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "ZMAC finish\n\n");
    // A build that ends early leaves the sources it made for the assembler, whereas a completed
    // one leaves no work files.
    EXPECT_TRUE(is_there(dir.path / "1.a") && is_there(dir.path / "2.a"));
    EXPECT_FALSE(is_there(dir.path / "p.dll"));
}

TEST_F(VorskaCommand, ImagesOfAnEarlierRunNeverPassForThisOne)
{
    // The build removes 1.bin and 2.bin before the assembler runs, so an
    // assembler that fails without touching them ends the build, whatever
    // an earlier run left.
    write_text(dir.path / "p.a", "\tORG\t#8000\n\tnop\n");
    // Stands for the module of an earlier build, which a failed one must not touch, whether
    // packing was asked for or not.
    write_file(dir.path / "p.dll", Bytes{1, 2, 3});
    for (const char* arguments : {"p.a", "p.a 0"}) {
        // Planted again in each round, since the build before removed them. Two equal images are
        // enough for a complete module, as AssemblerWithoutListingsStillCompletes shows, so using
        // these by mistake would give status 1.
        write_file(dir.path / "1.bin", Bytes(20, 0x11));
        write_file(dir.path / "2.bin", Bytes(20, 0x11));
        const CommandResult result = vorska_with_stand_in(arguments, "exit 1\n");
        EXPECT_EQ(result.status, 0) << arguments;
        EXPECT_EQ(result.output, "ZMAC finish\n\n") << arguments;
        EXPECT_FALSE(is_there(dir.path / "1.bin") || is_there(dir.path / "2.bin")) << arguments;
        EXPECT_EQ(read_file(dir.path / "p.dll"), (Bytes{1, 2, 3})) << arguments;
    }

    // The same with the real front end and a source that does not assemble.
    write_text(dir.path / "p.a", "\tORG\t#8000\n\tthis is no instruction\n");
    write_file(dir.path / "1.bin", Bytes(20, 0x11));
    write_file(dir.path / "2.bin", Bytes(20, 0x11));
    const CommandResult failed = vorska("p.a 0");
    EXPECT_EQ(failed.status, 0);
    // The real assembler's messages are in the output too, so the test looks only for the absence
    // of the success text.
    EXPECT_EQ(failed.output.find(ok_text), std::string::npos);
}

TEST_F(VorskaCommand, SizeLimitIsOnTheUnpackedSize)
{
    write_text(dir.path / "p.a", "\tORG\t#8000\n");
    // LENGTH is set by a line put in front of this script in each run, so both images have the
    // same length and hold zeros throughout.
    const std::string script = R"(
case $1 in
1.a) head -c "$LENGTH" /dev/zero > 1.bin ;;
2.a) head -c "$LENGTH" /dev/zero > 2.bin ;;
esac
)";
    // 14336 bytes is the largest image accepted. Zeros pack down to 142 bytes, so a limit on the
    // packed size would let the next length through as well.
    const CommandResult fits = vorska_with_stand_in("p.a", "LENGTH=14336\n" + script);
    EXPECT_EQ(fits.status, 1);
    EXPECT_EQ(fits.output,
              "ZMAC finish\n\n" + size_lines(14336) + "Compressed size is 142 bytes\n" + ok_text);
    EXPECT_FALSE(has_work_files());

    // One byte more ends the build after the size lines. The module is on disk by then, still
    // unpacked at 16416 bytes although packing was asked for, and the work files stay.
    const CommandResult over = vorska_with_stand_in("p.a", "LENGTH=14337\n" + script);
    EXPECT_EQ(over.status, 0);
    EXPECT_EQ(over.output, "ZMAC finish\n\n" + size_lines(14337));
    const Bytes module = read_file(dir.path / "p.dll");
    ASSERT_EQ(module.size(), 16416U);
    EXPECT_EQ(get_module_header(module.data()).file_size, 16416U);
    EXPECT_TRUE(is_there(dir.path / "1.a") && is_there(dir.path / "1.bin"));
}

TEST_F(VorskaCommand, AssemblerWithoutListingsStillCompletes)
{
    write_text(dir.path / "p.a", "\tORG\t#8000\n");
    // "${1%.a}.bin" turns 1.a into 1.bin and 2.a into 2.bin, so both images are the same two bytes
    // and no other output is written. A build that insisted on further files from the assembler,
    // or on removing them, would fail here.
    const CommandResult result = vorska_with_stand_in("p.a 0", R"(
printf '\001\002' > "${1%.a}.bin"
)");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "ZMAC finish\n\n" + size_lines(2) + ok_text);
}

TEST_F(VorskaCommand, RefusesASourceThatIsAWorkFileOrItsModule)
{
    write_text(dir.path / "1.a", "\tORG\t#8000\n\tnop\n");
    write_text(dir.path / "2.bin", "image");
    write_text(dir.path / "GAME.dll", "module");
    // link.a is no work file by name but leads to one, so comparing names alone would let it
    // through. The absolute path and ./2.bin do the same with other spellings.
    fs::create_symlink("2.bin", dir.path / "link.a");
    const std::string absolute = shell_quote((dir.path / "1.a").string());
    for (const std::string& arguments : {std::string("1.a"), std::string("./2.bin"), absolute,
                                         std::string("link.a"), std::string("GAME.dll")}) {
        const CommandResult result = vorska(arguments);
        EXPECT_EQ(result.status, 0) << arguments;
        EXPECT_EQ(result.output, "") << arguments;
    }
    // Read after all five refusals, so damage done by any one of them shows here. GAME.dll is
    // among them because its module would have its own name and overwrite it.
    EXPECT_EQ(read_text(dir.path / "1.a"), "\tORG\t#8000\n\tnop\n");
    EXPECT_EQ(read_text(dir.path / "2.bin"), "image");
    EXPECT_EQ(read_text(dir.path / "GAME.dll"), "module");
    // These are the first things a build would have written: a source for the assembler, or a
    // module named after the argument.
    EXPECT_FALSE(is_there(dir.path / "2.a") || is_there(dir.path / "1.dll") ||
                 is_there(dir.path / "link.dll"));
}

TEST_F(VorskaCommand, RefusesAModulePathThatIsNoRegularFile)
{
    // Refused like a source that is a work file: before any work file is
    // written, the source intact.  A FIFO would otherwise hold the build
    // until a reader came.
    const struct {
        const char* name;
        // Returns void because ASSERT_EQ leaves its function by a plain return. A failure there
        // ends the lambda alone, and the loop goes on with the case.
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"fifo", [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"directory", [](const fs::path& path) { fs::create_directory(path); }},
        {"link to a device", [](const fs::path& path) { fs::create_symlink("/dev/null", path); }},
        {"link that loops", [](const fs::path& path) { fs::create_symlink("GAME.dll", path); }},
    };
    const std::string source = "\tORG\t#8000\n\tld hl,$\n";
    for (const auto& c : cases) {
        // A fresh directory for each case, since each makes GAME.dll a different kind of entry.
        TempDir here;
        write_text(here.path / "GAME.a", source);
        c.make(here.path / "GAME.dll");
        // The type of the entry itself, not of what it leads to: /dev/null would hide that a link
        // was replaced, and the looping link leads nowhere.
        const fs::file_type type = fs::symlink_status(here.path / "GAME.dll").type();
        // A build that opened the FIFO would wait there for a reader.
        const CommandResult result =
            run_in(here.path, "timeout 20 " + shell_quote(vorska_binary().string()) + " GAME.a",
                   tools_dir().string());
        // `timeout` ends a run that hangs with status 124, so a build waiting on the FIFO fails
        // here instead of holding up the tests.
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_EQ(result.output, "") << c.name;
        // The full list of names, so that a leftover under an unforeseen name is noticed as well
        // as the known work files.
        EXPECT_EQ(testing::file_names(here.path), (std::vector<std::string>{"GAME.a", "GAME.dll"}))
            << c.name;
        EXPECT_EQ(fs::symlink_status(here.path / "GAME.dll").type(), type) << c.name;
        EXPECT_EQ(read_text(here.path / "GAME.a"), source) << c.name;
    }
}

}  // namespace
}  // namespace vorska
