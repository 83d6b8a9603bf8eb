// vorska-examine end to end: the real builder, the real command, the real
// assembler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/examine/options.h"
#include "module/format.h"
#include "module/module_reader.h"
#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::golden_path;

using testing::examine_in_process;

fs::path examine_binary()
{
    // The qualified name matters: a bare examine_binary() here would find this function itself and
    // recurse without end.
    return testing::examine_binary();
}

// A sparse file of 3 GiB costs no more memory than a module: the real
// command, its peak resident size taken by GNU time.
TEST(ExamineInput, SparseFileReadsNoMore)
{
    // A full path is used because time can also be a shell keyword, which knows none of the
    // options -f and -o.
    constexpr const char* time_command = "/usr/bin/time";
    if (!fs::exists(time_command)) {
        GTEST_SKIP() << "no GNU time to take the resident size";
    }
    TempDir dir;
    const fs::path sparse = dir.path / "sparse.dll";
    testing::write_text(sparse, "L0");
    // The file grows past its two written bytes as a hole that reads as zeros. The ULL suffix is
    // needed, since 3 << 30 does not fit a 32-bit int.
    fs::resize_file(sparse, 3ULL << 30);
    // The figure goes to the file peak through -o, so it can't mix with the error message that
    // 2>&1 puts into the compared output.
    const testing::CommandResult result = testing::run_in(
        dir.path, std::string(time_command) + " -f %M -o peak " +
                      testing::shell_quote(examine_binary().string()) + " sparse.dll 2>&1");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              "vorska-examine: sparse.dll: too large to be a module (more than 110152 bytes)\n");
    // GNU time puts a line on the exit status before the figure.
    const std::string peak = testing::read_text(dir.path / "peak");
    // Starting at size() - 2 steps over the final newline, so the search finds the one before the
    // last line. In "status line\n3456\n" that leads atol to 3456, and with a single line npos
    // leads it to the start. An empty file gives 0, which the next check refuses.
    const std::size_t line = peak.rfind('\n', peak.size() - 2);
    const long peak_kb = std::atol(peak.c_str() + (line == std::string::npos ? 0 : line + 1));
    EXPECT_GT(peak_kb, 0);
    // The bound is 64 MiB against a file of 3 GiB, so a command that loaded the file whole would
    // exceed it 48 times over.
    EXPECT_LT(peak_kb, 64 * 1024) << "KiB resident";
}

// A file name is any bytes: the JSON report replaces each byte that is not
// UTF-8 with U+FFFD and stays valid JSON, in process and from the command.
TEST(ExamineJson, NameThatIsNotUtf8)
{
    TempDir dir;
    // Three kinds of broken UTF-8: FF, which is never valid; C3, whose continuation byte is
    // missing because "(" follows; and E2 82, a three-byte sequence cut short by the dot. The last
    // gives one U+FFFD for its two bytes, so three are expected in all.
    const std::string name = "m\xFF\xC3(\xE2\x82.dll";
    fs::copy_file(golden_path("three_addresses.dll"), dir.path / name);
    const testing::InProcessRun outcome =
        examine_in_process({"--json", (dir.path / name).string()});
    EXPECT_EQ(outcome.status, examine_sound);
    const nlohmann::json json = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(json["file"], (dir.path / "m\uFFFD\uFFFD(\uFFFD.dll").string());
    EXPECT_EQ(json["valid"], true);

    // Here the name is given relative to the directory, and the report must echo it as given,
    // without the directory.
    const testing::CommandResult command =
        testing::run_in(dir.path, testing::shell_quote(examine_binary().string()) + " --json " +
                                      testing::shell_quote(name));
    EXPECT_EQ(command.status, 0);
    EXPECT_EQ(nlohmann::json::parse(command.output)["file"], "m\uFFFD\uFFFD(\uFFFD.dll");
}

// Builds each example unpacked and packed, then holds every examine mode used here against an
// independent result: --unpack against the builder's unpacked module, --relocate against a fresh
// assembly at the same page.
TEST(ExamineEndToEnd, RelocatedExamplesEqualTheAssemblerAtThatOrigin)
{
    const std::vector<fs::path> sources = testing::example_sources();
    ASSERT_FALSE(sources.empty());
    for (const fs::path& source : sources) {
        SCOPED_TRACE(source.string());
        const std::string text = testing::read_text(source);
        // The example has an ORG line that the origin variants rewrite.
        ASSERT_NE(testing::assemble_at_page(text, 0), testing::assemble_at_page(text, 1));
        TempDir dir;
        fs::copy_file(source, dir.path / "m.a");
        const std::string vorska = testing::shell_quote(testing::vorska_binary().string());
        const std::string examine_command = testing::shell_quote(examine_binary().string());
        // The argument 0 asks for a module without packing. Status 1 is what a finished build
        // returns here, unlike examine, whose success is 0.
        ASSERT_EQ(
            testing::run_in(dir.path, vorska + " m.a 0 >/dev/null", testing::tools_dir().string())
                .status,
            1);
        // Both builds write m.dll, so the unpacked one must be moved away before the packed build
        // replaces it.
        fs::rename(dir.path / "m.dll", dir.path / "unpacked.dll");
        ASSERT_EQ(
            testing::run_in(dir.path, vorska + " m.a >/dev/null", testing::tools_dir().string())
                .status,
            1);

        const testing::CommandResult report =
            testing::run_in(dir.path, examine_command + " m.dll 2>&1");
        EXPECT_EQ(report.status, 0) << report.output;
        // rfind with position 0 can match only at the start, so this tests the first line of the
        // report.
        EXPECT_EQ(report.output.rfind("m.dll: valid module, packed\n", 0), 0U) << report.output;
        EXPECT_EQ(testing::run_in(dir.path, examine_command + " unpacked.dll >/dev/null").status,
                  0);

        EXPECT_EQ(testing::run_in(dir.path, examine_command + " --unpack -o u.dll m.dll").status,
                  0);
        EXPECT_EQ(testing::read_file(dir.path / "u.dll"),
                  testing::read_file(dir.path / "unpacked.dll"));

        const testing::CommandResult map =
            testing::run_in(dir.path, examine_command + " --map m.dll");
        EXPECT_EQ(map.status, 0);
        EXPECT_NE(map.output.find("] "), std::string::npos) << map.output;

        // Pages at which the whole code image fits below 0x10000, the highest one among them.
        const Bytes unpacked = testing::read_file(dir.path / "unpacked.dll");
        // The header is read straight from the buffer, so the buffer must hold at least that much.
        ASSERT_GE(unpacked.size(), header_size);
        // The division rounds down. If page_size were 0x100, a code_size of 0x1234 would give
        // 0xEDCC / 0x100 = 0xED: the image then ends at 0xFF34, while page 0xEE would carry it to
        // 0x10034.
        const unsigned highest = static_cast<unsigned>(
            (0x10000U - get_module_header(unpacked.data()).code_size) / page_size);
        // Fixed pages above the limit are skipped, but highest itself is always run, so each
        // example is relocated at least once.
        for (const unsigned page : {0x00U, 0x01U, 0x40U, 0x80U, 0xC3U, 0xFFU, highest}) {
            if (page > highest) {
                continue;
            }
            SCOPED_TRACE(page);
            const Bytes expected = testing::assemble_at_page(text, page);
            ASSERT_GT(expected.size(), header_size);
            // The page is passed in decimal, so 0xC3 becomes 195. Each round overwrites r.bin.
            const std::string command =
                examine_command + " --relocate " + std::to_string(page) + " -o r.bin m.dll";
            ASSERT_EQ(testing::run_in(dir.path, command).status, 0);
            const Bytes relocated = testing::read_file(dir.path / "r.bin");
            ASSERT_EQ(relocated.size(), module_sizes(expected.size()).code_size);
            // The first header_size bytes are left out of the comparison; only what follows them
            // must match the assembler.
            EXPECT_TRUE(std::equal(expected.begin() + header_size, expected.end(),
                                   relocated.begin() + header_size));
            // The relocated image has the full code size, and whatever lies beyond the bytes of
            // the assembled module must be zero.
            EXPECT_TRUE(
                std::all_of(relocated.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                            relocated.end(), [](std::uint8_t b) { return b == 0; }));
        }
    }
}

// /dev/stdout of the command is the pipe it writes to, written straight into.
TEST(ExamineEndToEnd, OutputToDevStdout)
{
    // Standard error is not merged here, because the output must equal the module byte for byte.
    const testing::CommandResult result = testing::run_in(
        ".", testing::shell_quote(examine_binary().string()) + " -u -o /dev/stdout " +
                 testing::shell_quote(golden_path("three_addresses_packed.dll").string()));
    EXPECT_EQ(result.status, 0);
    const Bytes unpacked = testing::golden("three_addresses.dll");
    EXPECT_EQ(result.output, std::string(unpacked.begin(), unpacked.end()));
}

TEST(ExamineEndToEnd, DamagedModuleThroughTheRealBinary)
{
    TempDir dir;
    Bytes packed = testing::read_file(golden_path("three_addresses_packed.dll"));
    // One surplus byte makes the file 36 bytes long while its file_size stays 35, so the complaint
    // names offset 35, the first byte past the end.
    packed.push_back(0x00);
    testing::write_file(dir.path / "long.dll", packed);
    // The order of the redirections counts: standard error takes the pipe first, then standard
    // output is dropped. Reversed, both would go to /dev/null.
    const testing::CommandResult result = testing::run_in(
        dir.path, testing::shell_quote(examine_binary().string()) + " long.dll 2>&1 >/dev/null");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(
        result.output,
        "vorska-examine: long.dll: offset 35: 1 byte after the end of the module (file_size 35)\n");
}

}  // namespace
}  // namespace vorska
