// Builds whose assembler, module path or ORG line is not what it seems, end
// to end with the real vorska and vorska-check: an assembler that leaves an
// image longer than any Z80 image, a module path that is a dangling
// symbolic link, an ORG line that does not take effect.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "user_contract.h"

namespace vorska::testing {
namespace {

namespace fs = std::filesystem;

std::string vorska_line(const std::string& arguments)
{
    return shell_quote(vorska_binary().string()) + " " + arguments;
}

std::string check_line(const std::string& arguments)
{
    return shell_quote(check_binary().string()) + " " + arguments;
}

// ---- images longer than the address space ---------------------------------

struct LongImage {
    const char* name;
    const char* size;  // of every image the stand-in leaves, for truncate -s
    bool possible;     // at most 65536 bytes: the size limit decides
};

const LongImage long_images[] = {
    {"largest_possible", "65536", true},
    {"one_byte_more", "65537", false},
    {"two_hundred_MB", "200M", false},
};

void PrintTo(const LongImage& image, std::ostream* out)
{
    *out << image.name;
}

class LongImageTest : public ::testing::TestWithParam<LongImage> {};

// A stand-in assembler leaves a sparse image of the case's size (and an
// empty symbol table).  An impossible image is refused before a size line,
// a byte of the module or memory for it: the earlier module stays as it
// was and no file is left beside it; the check says why it could not run.
// A possible one still meets the size limit as before.
TEST_P(LongImageTest, AnImpossibleImageIsRefusedBeforeAnythingIsWritten)
{
    const LongImage& image = GetParam();
    TempDir bin;
    write_script(bin.path, "zmac",
                 std::string("#!/bin/sh\ntruncate -s ") + image.size +
                     " \"${1%.*}.bin\" && : >\"${1%.*}.lst\"\n");
    TempDir dir;
    write_text(dir.path / "hello.a", example_text("hello"));
    ASSERT_EQ(run_in(dir.path, vorska_line("hello.a >/dev/null"), tools_dir().string()).status,
              complete_build);
    const Bytes earlier = read_file(dir.path / "hello.dll");

    const CommandResult build = run_in(dir.path, vorska_line("hello.a"), bin.path.string());
    EXPECT_EQ(build.status, failed_build) << build.output;
    if (image.possible) {
        EXPECT_TRUE(contains(build.output, "Size of code is 10000 bytes\n")) << build.output;
        EXPECT_NE(read_file(dir.path / "hello.dll"), earlier);
    } else {
        EXPECT_EQ(build.output, assembler_done_text);
        EXPECT_EQ(read_file(dir.path / "hello.dll"), earlier);
    }
    for (const std::string& name : file_names(dir.path)) {
        EXPECT_TRUE(name.rfind("hello.dll.", 0) != 0) << name << " is left beside the module";
    }

    TempDir check_dir;
    write_text(check_dir.path / "hello.a", example_text("hello"));
    const CommandResult check =
        run_in(check_dir.path, check_line("hello.a 2>&1"), bin.path.string());
    EXPECT_EQ(check.status, check_not_run) << check.output;
    EXPECT_EQ(contains(check.output,
                       "vorska-check: the assembler wrote 1.bin longer than the "
                       "65536 bytes a Z80 image can have\n"),
              !image.possible)
        << check.output;
    EXPECT_EQ(file_names(check_dir.path), std::vector<std::string>{"hello.a"});
}

INSTANTIATE_TEST_SUITE_P(Images, LongImageTest, ::testing::ValuesIn(long_images),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the module path as a symbolic link ------------------------------------

struct ModuleLink {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it holds
    const char* target;  // where the module goes; empty when the build fails
};

const ModuleLink module_links[] = {
    {"dangling", {{"hello.dll", "target.dll"}}, "target.dll"},
    {"dangling_into_a_directory", {{"hello.dll", "sub/target.dll"}}, "sub/target.dll"},
    {"two_links_dangling",
     {{"hello.dll", "middle.dll"}, {"middle.dll", "target.dll"}},
     "target.dll"},
    {"into_a_missing_directory", {{"hello.dll", "missing/target.dll"}}, ""},
    {"a_loop", {{"hello.dll", "other.dll"}, {"other.dll", "hello.dll"}}, ""},
};

void PrintTo(const ModuleLink& link, std::ostream* out)
{
    *out << link.name;
}

class ModuleLinkTest : public ::testing::TestWithParam<ModuleLink> {};

// A module path that is a link is followed, as vorska-examine -o follows
// it: the file the links lead to is created (or the build fails when it
// can't be), and the links stay links.
TEST_P(ModuleLinkTest, TheModuleGoesWhereTheLinkLeads)
{
    const ModuleLink& link = GetParam();
    TempDir plain;
    write_text(plain.path / "hello.a", example_text("hello"));
    ASSERT_EQ(run_in(plain.path, vorska_line("hello.a >/dev/null"), tools_dir().string()).status,
              complete_build);
    TempDir dir;
    write_text(dir.path / "hello.a", example_text("hello"));
    fs::create_directory(dir.path / "sub");
    for (const auto& [name, target] : link.links) {
        fs::create_symlink(target, dir.path / name);
    }
    const CommandResult build =
        run_in(dir.path, vorska_line("hello.a >/dev/null"), tools_dir().string());
    const std::string target = link.target;
    EXPECT_EQ(build.status, target.empty() ? failed_build : complete_build) << link.name;
    if (!target.empty()) {
        EXPECT_EQ(read_file(dir.path / target), read_file(plain.path / "hello.dll"));
    }
    for (const auto& [name, held] : link.links) {
        EXPECT_TRUE(fs::is_symlink(dir.path / name)) << name;
        EXPECT_EQ(fs::read_symlink(dir.path / name), held) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Links, ModuleLinkTest, ::testing::ValuesIn(module_links),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- an ORG line that does not take effect ---------------------------------

struct OrgEffect {
    const char* name;
    const char* source;
    const char* warning;  // vorska's line on stderr, or "" for none
};

const OrgEffect org_effects[] = {
    {"org_in_a_false_if",
     "SKIP\tEQU\t0\n\tIF\tSKIP\n\tORG\t#8000\n\tENDIF\n\tjr\tstart\n\tds\t14\nstart:\tld\thl,"
     "message\n\tret\nmessage:\tdb\t1\n",
     "vorska: warning: prog.a: the origin does not move with the ORG line (line 3): label start "
     "stays at 0x0010, so the module marks no byte that depends on it\n"},
    {"org_that_takes_effect",
     "\tORG\t#8000\n\tjr\tstart\n\tds\t14\nstart:\tld\thl,message\n\tret\nmessage:\tdb\t1\n", ""},
    // Without a label nothing shows whether the origin moved.
    {"no_label", "\tIF\t0\n\tORG\t#8000\n\tENDIF\n\tdb\t1,2\n", ""},
    // Constants stay where they are at every origin.
    {"only_constants_stay",
     "\tORG\t#8000\nFIXED\tEQU\t#1234\n\tjr\tstart\n\tds\t14\nstart:\tld\thl,FIXED\n\tret\n", ""},
};

void PrintTo(const OrgEffect& effect, std::ostream* out)
{
    *out << effect.name;
}

class OrgEffectTest : public ::testing::TestWithParam<OrgEffect> {};

// vorska warns on stderr when the symbol tables hold labels and none moved
// by 256; its output and status are those of any complete build.
TEST_P(OrgEffectTest, WarnsWhenNoLabelMoves)
{
    const OrgEffect& effect = GetParam();
    TempDir dir;
    write_text(dir.path / "prog.a", effect.source);
    const CommandResult build =
        run_in(dir.path, vorska_line("prog.a 2>stderr.txt"), tools_dir().string());
    EXPECT_EQ(build.status, complete_build) << build.output;
    EXPECT_TRUE(contains(build.output, "\nOk!\n\n")) << build.output;
    EXPECT_EQ(read_text(dir.path / "stderr.txt"), effect.warning);
}

INSTANTIATE_TEST_SUITE_P(Sources, OrgEffectTest, ::testing::ValuesIn(org_effects),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vorska::testing
