// Programs on real CP/M systems: z80pack's cpmsim running CP/M 2.2, CP/M 3
// and MP/M II from their own disks.  Each test types a session at the
// console and compares what it showed, line by line, with what it must
// show; without VORSKA_Z80PACK the tests are skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cpm/real_cpm.h"
#include "module/format.h"
#include "z80/file_layer_fixture.h"
#include "z80/loader_fixture.h"

namespace vorska::testing {
namespace {

// A command of a session, the lines its program writes, and the lines it
// reads: each typed when the program's prompt `line_prompt` appears.
struct Exchange {
    std::string command;
    std::vector<std::string> output;
    std::vector<std::string> typed = {};
    std::string line_prompt = "";
};

// The lines of a session of `exchanges` and then BYE, as the console shows
// them from the first prompt on: each command after its prompt, the
// program's lines, the empty line of the command interpreter's new line.
std::vector<std::string> expected_session(CpmSystem system, const std::vector<Exchange>& exchanges)
{
    const std::string prompt = system_prompt(system);
    std::vector<std::string> lines;
    for (const Exchange& exchange : exchanges) {
        lines.push_back(prompt + exchange.command);
        lines.insert(lines.end(), exchange.output.begin(), exchange.output.end());
        lines.push_back("");
    }
    lines.push_back(prompt + (system == CpmSystem::cpm3 ? "a:bye" : "bye"));
    lines.push_back("");
    lines.push_back("System halted");
    return lines;
}

// The console steps of a session of `exchanges`: each command at the
// system's prompt, each of its typed lines at its program's prompt.
std::vector<ConsoleStep> steps_of(CpmSystem system, const std::vector<Exchange>& exchanges)
{
    std::vector<std::string> commands;
    for (const Exchange& exchange : exchanges) {
        commands.push_back(exchange.command);
    }
    std::vector<ConsoleStep> steps = session(system, commands);
    std::size_t at = system == CpmSystem::mpm2 ? 1 : 0;  // past MPMLDR
    for (const Exchange& exchange : exchanges) {
        ++at;
        for (const std::string& line : exchange.typed) {
            steps.insert(steps.begin() + static_cast<long>(at++),
                         ConsoleStep{exchange.line_prompt, line + "\r"});
        }
    }
    return steps;
}

// What a failed run showed, from its first prompt on, cut short.
std::string console_excerpt(CpmSystem system, const std::string& console);

// Runs the session of `exchanges` on `system` with `files` on drive C and
// compares its lines.
// Runs the session of `exchanges` on `system` with `files` on drive C;
// its lines, and a test failure when the run can't be made or does not
// halt.
std::vector<std::string> lines_of_session(CpmSystem system, const std::vector<CpmFile>& files,
                                          const std::vector<Exchange>& exchanges)
{
    const CpmRun run = run_cpm(system, files, steps_of(system, exchanges));
    EXPECT_EQ(run.problem, "") << console_excerpt(system, run.console);
    EXPECT_TRUE(run.halted) << console_excerpt(system, run.console);
    return session_lines(system, run.console);
}

void expect_session_on(CpmSystem system, const std::vector<CpmFile>& files,
                       const std::vector<Exchange>& exchanges)
{
    EXPECT_EQ(lines_of_session(system, files, exchanges), expected_session(system, exchanges));
}

std::string console_excerpt(CpmSystem system, const std::string& console)
{
    constexpr std::size_t excerpt_size = 2048;
    const std::size_t start = console.find(std::string("\n") + system_prompt(system));
    return console.substr(start == std::string::npos ? 0 : start, excerpt_size);
}

class RealCpm : public ::testing::TestWithParam<CpmSystem> {
protected:
    void SetUp() override
    {
        if (z80pack_tree().empty()) {
            GTEST_SKIP() << z80pack_skip_message;
        }
        const std::string problem = prepare_cpmsim();
        ASSERT_EQ(problem, "");
    }

    // Runs the session on the test's system and compares its lines.
    void expect_session(const std::vector<CpmFile>& files, const std::vector<Exchange>& exchanges)
    {
        expect_session_on(GetParam(), files, exchanges);
    }
};

std::string param_name(const ::testing::TestParamInfo<CpmSystem>& info)
{
    switch (info.param) {
        case CpmSystem::cpm22:
            return "Cpm22";
        case CpmSystem::cpm3:
            return "Cpm3";
        case CpmSystem::mpm2:
            return "MpmII";
    }
    return "?";
}

// ---- cpm-run ---------------------------------------------------------------

using CpmRunOnRealSystems = RealCpm;

TEST_P(CpmRunOnRealSystems, GreetsAndLeavesTheSystemReadyForTheNextCommand)
{
    const std::vector<CpmFile> files = {{"cpm-run.com", read_file(VORSKA_CPM_RUN)}};
    // Run twice: the second run shows the command interpreter came back whole.
    expect_session(files, {{"c:cpm-run", {"Hello, world!"}}, {"c:cpm-run", {"Hello, world!"}}});
}

INSTANTIATE_TEST_SUITE_P(Systems, CpmRunOnRealSystems,
                         ::testing::Values(CpmSystem::cpm22, CpmSystem::cpm3), param_name);

// ---- The forms of vorska-examine -------------------------------------------

const testing::ExampleModule& example(const std::string& name)
{
    return testing::example_module(name);
}

// The file that vorska-examine `option` writes of the example's module.
Bytes form_of(const testing::ExampleModule& module, const std::string& option)
{
    TempDir dir;
    write_file(dir.path / "m.dll", module.packed);
    const CommandResult result = run_in(
        dir.path, shell_quote(examine_binary().string()) + " " + option + " -o out m.dll 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    return read_file(dir.path / "out");
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::erase(line, '\r');
        lines.push_back(line);
    }
    return lines;
}

// What `where` prints when it runs at `page` below a BDOS at `bdos`.
std::vector<std::string> where_lines(unsigned page, unsigned bdos)
{
    char first[64];
    char second[64];
    std::snprintf(first, sizeof first, "where: page %02X, BDOS at %04X", page, bdos);
    std::snprintf(second, sizeof second, "pointers %02X00 %02X10 %02XFF %02XA5", page, page, page,
                  page + 1);
    return {first, second, "relocation holds"};
}

// The page and the BDOS address that the line after `command` in a
// session's lines tells; false when there is no such line.
bool where_told(const std::vector<std::string>& lines, const std::string& command, unsigned& page,
                unsigned& bdos)
{
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].ends_with(">" + command)) {
            return std::sscanf(lines[i + 1].c_str(), "where: page %x, BDOS at %x", &page, &bdos) ==
                   2;
        }
    }
    return false;
}

// The output of a COM on the test machine, with the console input of
// `exchange` (its typed lines; `key`, when not empty, waiting from the
// first poll on).
std::vector<std::string> test_machine_lines(const Bytes& com, const Exchange& exchange,
                                            const std::string& key)
{
    std::string input = key;
    for (const std::string& line : exchange.typed) {
        input += line + "\n";
    }
    const testing::CpmProgramRun run = testing::run_cpm_program(
        com, 0xE406, input, key.empty() ? std::numeric_limits<std::size_t>::max() : 0);
    EXPECT_EQ(run.stop, testing::Stop::warm_boot) << testing::stop_name(run.stop);
    return lines_of(run.output);
}

using ComFormOnRealSystems = RealCpm;

// hello, life (a key typed ahead stops it at once), a monitor session that
// tells nothing of where it runs, and where, which tells where it runs:
// each program's lines are what the test machine's run of the same COM
// gives, and where must be at the highest page below the BDOS.
TEST_P(ComFormOnRealSystems, ExamplesRunAndTheSystemStaysWhole)
{
    const CpmSystem system = GetParam();
    std::vector<CpmFile> files;
    for (const char* name : {"hello", "life", "monitor", "where"}) {
        files.push_back({std::string(name) + ".com", form_of(example(name), "--com")});
    }
    Exchange hello{"c:hello", {}};
    Exchange life{"c:life\rq", {}};
    Exchange monitor{"c:monitor", {}, {"h", "b 1d", "* 7b 2c", "t Vorska!", "w", "x"}, "> "};
    hello.output = test_machine_lines(files[0].bytes, hello, "");
    life.output = test_machine_lines(files[1].bytes, life, "q");
    monitor.output = test_machine_lines(files[2].bytes, monitor, "");
    EXPECT_EQ(hello.output, std::vector<std::string>{"Hello, world!"});
    EXPECT_EQ(life.output.back(), "Stopped.");

    std::vector<Exchange> exchanges = {hello, life, monitor, {"c:where", {}}};
    const std::vector<std::string> lines = lines_of_session(system, files, exchanges);
    unsigned page = 0;
    unsigned bdos = 0;
    ASSERT_TRUE(where_told(lines, "c:where", page, bdos));
    EXPECT_EQ(page, (bdos - example("where").unpacked.size()) / page_size);
    exchanges.back().output = where_lines(page, bdos);
    // The typed line shows after the command: the console echoes it.
    exchanges[1].command = "c:life";
    EXPECT_EQ(lines, expected_session(system, exchanges));
}

INSTANTIATE_TEST_SUITE_P(Systems, ComFormOnRealSystems,
                         ::testing::Values(CpmSystem::cpm22, CpmSystem::cpm3), param_name);

// The RSX of where_rsx attached to rsxcall with CP/M 3's GENCOM: before,
// no RSX answers function 60; after, the RSX does, from the page CP/M 3
// gave it, with its pointers relocated there.
TEST(RsxFormOnCpm3, AnswersThroughTheBdosWhereverCpm3PutsIt)
{
    if (z80pack_tree().empty()) {
        GTEST_SKIP() << z80pack_skip_message;
    }
    ASSERT_EQ(prepare_cpmsim(), "");
    const Bytes caller =
        testing::assemble_text(read_text(source_dir() / "examples" / "where_rsx" / "rsxcall.asm"));
    ASSERT_FALSE(caller.empty());
    const std::vector<CpmFile> files = {{"where.rsx", form_of(example("where_rsx"), "--rsx WHERE")},
                                        {"rsxcall.com", caller}};
    const CpmSystem system = CpmSystem::cpm3;
    std::vector<Exchange> exchanges = {{"c:rsxcall", {"rsxcall: no RSX answered"}},
                                       {"a:gencom c:rsxcall c:where", {"", "GENCOM completed."}},
                                       {"c:rsxcall", {}}};
    const std::vector<std::string> lines = lines_of_session(system, files, exchanges);
    unsigned page = 0;
    unsigned told = 0;
    ASSERT_GE(lines.size(), 9U);
    ASSERT_EQ(std::sscanf(lines[8].c_str(), "rsxcall: RSX module at %x, page %x", &told, &page), 2)
        << lines[8];
    // Above the program and its own page, below the top of memory.
    EXPECT_GT(page, 1U);
    EXPECT_LT(page, 0x100U);
    char first[64];
    char second[64];
    std::snprintf(first, sizeof first, "rsxcall: RSX module at %02X00, page %02X", page, page);
    std::snprintf(second, sizeof second, "pointers %02X00 %02X10 %02XFF %02XA5", page, page, page,
                  page + 1);
    exchanges.back().output = {first, second};
    EXPECT_EQ(lines, expected_session(system, exchanges));
}

// The PRLs of hello and where run as commands under MP/M II.
TEST(PrlFormOnMpm, RunsAsACommand)
{
    if (z80pack_tree().empty()) {
        GTEST_SKIP() << z80pack_skip_message;
    }
    ASSERT_EQ(prepare_cpmsim(), "");
    const std::vector<CpmFile> files = {{"hello.prl", form_of(example("hello"), "--prl")},
                                        {"where.prl", form_of(example("where"), "--prl")}};
    const CpmSystem system = CpmSystem::mpm2;
    std::vector<Exchange> exchanges = {{"c:hello", {"Hello, world!"}}, {"c:where", {}}};
    const std::vector<std::string> lines = lines_of_session(system, files, exchanges);
    unsigned page = 0;
    unsigned bdos = 0;
    ASSERT_TRUE(where_told(lines, "c:where", page, bdos));
    exchanges.back().output = where_lines(page, bdos);
    EXPECT_EQ(lines, expected_session(system, exchanges));
}

// ---- The plugin host -----------------------------------------------------

using PluginHostOnRealSystems = RealCpm;

std::string formatted(const char* format, unsigned value)
{
    char line[128];
    std::snprintf(line, sizeof line, format, value);
    return line;
}

// The pages vorska_file needs for the module file `file`.
unsigned pages_needed(const Bytes& file)
{
    return static_cast<unsigned>(testing::file_needs(file).pages);
}

// The header alone of an unpacked module of 252 pages, code and bmap: more
// than any system's memory below the BDOS.
Bytes too_large_module()
{
    constexpr unsigned code = 0xE000;
    constexpr unsigned size = code + code / 8;
    const Bytes header = {0x4C,        0x30,      size & 0xFF,       size >> 8,
                          code & 0xFF, code >> 8, (code / 8) & 0xFF, (code / 8) >> 8,
                          0,           0};
    return header;
}

// greet (packed), primes (unpacked) and greet again loaded one below the
// other and calling the host's services, each from the page the host chose
// below the BDOS, greet at two pages; then a missing plugin, a damaged one,
// one too large for the memory and no name at all, each refused with its
// line before any plugin runs, and the system still there for the next
// command.
TEST_P(PluginHostOnRealSystems, LoadsPluginsSideBySideAndServesTheirCalls)
{
    const CpmSystem system = GetParam();
    const testing::ExampleModule& greet = example("greet");
    const testing::ExampleModule& primes = example("primes");
    Bytes damaged = greet.packed;
    damaged[damaged.size() / 2] ^= 0x01;  // the checksum no longer holds
    const Bytes host = read_file(VORSKA_PLUGIN_HOST);
    const std::vector<CpmFile> files = {{"host.com", host},
                                        {"greet.dll", greet.packed},
                                        {"primes.dll", primes.unpacked},
                                        {"bad.dll", damaged},
                                        {"big.dll", too_large_module()}};
    std::vector<Exchange> exchanges = {
        {"c:host c:greet c:primes c:greet", {}, {"Ada", "Bo"}, "Your name? "},
        {"c:host c:greet c:nosuch", {}},
        {"c:host c:bad", {}},
        {"c:host c:big", {}},
        {"c:host", {"host: name the plugins: HOST NAME [NAME...]"}},
    };
    const std::vector<std::string> lines = lines_of_session(system, files, exchanges);
    unsigned bdos = 0;
    ASSERT_GE(lines.size(), 2U);
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "host: BDOS at %x", &bdos), 1) << lines[1];
    const std::string bdos_line = formatted("host: BDOS at %04X", bdos);
    // Each at the highest page that vorska_file finds below the one before.
    const auto bdos_page = static_cast<unsigned>(bdos / page_size);
    const unsigned greet_page = bdos_page - pages_needed(greet.packed);
    const unsigned primes_page = greet_page - pages_needed(primes.unpacked);
    const unsigned greet_again = primes_page - pages_needed(greet.packed);
    const unsigned host_end_page =
        static_cast<unsigned>((0x0100 + host.size() + page_size - 1) / page_size);
    const std::string prime_line =
        "2 3 5 7 11 13 17 19 23 29 31 37 41 43 47 53 59 61 67 71 73 79 83 89 97";
    // The services greet calls: its page line (text and number), the
    // question, the line read, "Hello, ", the name a character at a time
    // and the end.  primes: its page line (text, number, new line), each of
    // its 25 primes, a blank before all but the first and a new line.
    const auto greet_calls = [](const std::string& name) {
        return formatted("host: C:GREET.DLL returned after %u service calls",
                         6 + static_cast<unsigned>(name.size()));
    };
    const unsigned prime_count = 25;
    const unsigned primes_calls = 3 + prime_count + (prime_count - 1) + 1;
    exchanges[0].output = {
        bdos_line,
        formatted("host: C:GREET.DLL at page %02X", greet_page),
        formatted("host: C:PRIMES.DLL at page %02X", primes_page),
        formatted("host: C:GREET.DLL at page %02X", greet_again),
        formatted("greet: running at page %02X", greet_page),
        "Your name? Ada",
        "Hello, Ada!",
        greet_calls("Ada"),
        formatted("primes: running at page %02X", primes_page),
        prime_line,
        "host: C:PRIMES.DLL returned " + std::to_string(prime_count) + " after " +
            std::to_string(primes_calls) + " service calls",
        formatted("greet: running at page %02X", greet_again),
        "Your name? Bo",
        "Hello, Bo!",
        greet_calls("Bo"),
    };
    exchanges[1].output = {bdos_line, formatted("host: C:GREET.DLL at page %02X", greet_page),
                           "host: C:NOSUCH.DLL: file not found"};
    exchanges[2].output = {bdos_line, "host: C:BAD.DLL: the checksum does not hold"};
    exchanges[3].output = {
        bdos_line, formatted("host: C:BIG.DLL: too large for the memory given (252 pages needed, "
                             "%u free)",
                             bdos_page - host_end_page)};
    EXPECT_EQ(lines, expected_session(system, exchanges));
}

INSTANTIATE_TEST_SUITE_P(Systems, PluginHostOnRealSystems,
                         ::testing::Values(CpmSystem::cpm22, CpmSystem::cpm3, CpmSystem::mpm2),
                         param_name);

}  // namespace
}  // namespace vorska::testing
