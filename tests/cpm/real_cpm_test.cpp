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
#include "document_samples.h"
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

// Skips the test when no z80pack tree is named; fails it when cpmsim can't
// be made.
void start_on_real_cpm()
{
    if (z80pack_tree().empty()) {
        GTEST_SKIP() << z80pack_skip_message;
    }
    ASSERT_EQ(prepare_cpmsim(), "");
}

// The tests on one system, which each name in their own body.
class OneRealCpm : public ::testing::Test {
protected:
    void SetUp() override { start_on_real_cpm(); }
};

class RealCpm : public ::testing::TestWithParam<CpmSystem> {
protected:
    void SetUp() override { start_on_real_cpm(); }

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

// Replays the session of README.md's sample `name` on `system` with `files`
// on drive C and compares the console's lines with the block's: its
// commands those of its prompt lines but the last (the BYE that every
// session ends with), each line of it that starts with `line_prompt`
// typed at that prompt.
void expect_readme_session(CpmSystem system, const std::string& name,
                           const std::vector<CpmFile>& files, const std::string& line_prompt = "")
{
    const std::vector<std::string> shown = lines_of(document_sample("README.md", name).text);
    ASSERT_GT(shown.size(), 2U) << "README.md has no sample \"cpm " << name << "\"";
    const std::string prompt = system_prompt(system);
    std::vector<Exchange> exchanges;
    for (const std::string& line : shown) {
        if (line.starts_with(prompt)) {
            exchanges.push_back({line.substr(prompt.size()), {}, {}, line_prompt});
        } else if (!exchanges.empty() && !line_prompt.empty() && line.starts_with(line_prompt)) {
            exchanges.back().typed.push_back(line.substr(line_prompt.size()));
        }
    }
    exchanges.pop_back();  // the BYE, which session() types
    EXPECT_EQ(lines_of_session(system, files, exchanges), shown);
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
using RsxFormOnCpm3 = OneRealCpm;

TEST_F(RsxFormOnCpm3, AnswersThroughTheBdosWhereverCpm3PutsIt)
{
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

// The session that README.md shows under "Running on CP/M" is what CP/M 3
// shows for its commands, with the COMs of hello and where, where_rsx's
// RSX and rsxcall on drive C.
using Cpm3ReadmeSession = OneRealCpm;

TEST_F(Cpm3ReadmeSession, IsWhatCpm3Shows)
{
    const Bytes caller =
        testing::assemble_text(read_text(source_dir() / "examples" / "where_rsx" / "rsxcall.asm"));
    ASSERT_FALSE(caller.empty());
    expect_readme_session(CpmSystem::cpm3, "cpm3-session",
                          {{"hello.com", form_of(example("hello"), "--com")},
                           {"where.com", form_of(example("where"), "--com")},
                           {"where.rsx", form_of(example("where_rsx"), "--rsx WHERE")},
                           {"rsxcall.com", caller}});
}

// The PRLs of hello and where run as commands under MP/M II.
using PrlFormOnMpm = OneRealCpm;

TEST_F(PrlFormOnMpm, RunsAsACommand)
{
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

// The host and its plugins for drive C: host.com, greet.dll (packed),
// primes.dll (unpacked), bad.dll (greet damaged) and big.dll (too large).
std::vector<CpmFile> plugin_host_files()
{
    Bytes damaged = example("greet").packed;
    damaged[damaged.size() / 2] ^= 0x01;  // the checksum no longer holds
    return {{"host.com", read_file(VORSKA_PLUGIN_HOST)},
            {"greet.dll", example("greet").packed},
            {"primes.dll", example("primes").unpacked},
            {"bad.dll", damaged},
            {"big.dll", too_large_module()}};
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
    const std::vector<CpmFile> files = plugin_host_files();
    const Bytes& host = files[0].bytes;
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
    exchanges[2].output = {bdos_line, "host: C:BAD.DLL: damaged: the checksum does not hold"};
    exchanges[3].output = {
        bdos_line, formatted("host: C:BIG.DLL: too large for the memory given: 252 pages needed, "
                             "%u free",
                             bdos_page - host_end_page)};
    EXPECT_EQ(lines, expected_session(system, exchanges));
}

INSTANTIATE_TEST_SUITE_P(Systems, PluginHostOnRealSystems,
                         ::testing::Values(CpmSystem::cpm22, CpmSystem::cpm3, CpmSystem::mpm2),
                         param_name);

// The session that README.md shows under "Plugins loaded from disk" is
// what CP/M 3 shows for its commands, with the host and its plugins on
// drive C, the names typed at greet's question.
using PluginHostReadmeSession = OneRealCpm;

TEST_F(PluginHostReadmeSession, IsWhatCpm3Shows)
{
    expect_readme_session(CpmSystem::cpm3, "plugin-host-session", plugin_host_files(),
                          "Your name? ");
}

// ---- VRUN: module files loaded from disk ------------------------------------

// The module of a source outside examples/, built as the examples are.
ExampleModule module_of_source(const std::filesystem::path& path)
{
    ExampleModule module;
    module.name = path.stem().string();
    module.source = read_text(path);
    module.image = assemble_at_page(module.source, 0);
    module.unpacked = make_module(module.image, assemble_at_page(module.source, 1));
    module.packed = pack(module.unpacked);
    return module;
}

// The output lines of each of `exchanges` in a session's `lines`: those
// between its command's line and the empty line before the next prompt.
std::vector<std::vector<std::string>> outputs_of(CpmSystem system,
                                                 const std::vector<std::string>& lines,
                                                 const std::vector<Exchange>& exchanges)
{
    std::vector<std::vector<std::string>> outputs;
    const std::string prompt = system_prompt(system);
    std::size_t at = 0;
    for (const Exchange& exchange : exchanges) {
        const std::string command = exchange.command.substr(0, exchange.command.find('\r'));
        while (at < lines.size() && lines[at] != prompt + command) {
            ++at;
        }
        std::vector<std::string> output;
        for (++at; at < lines.size() && !lines[at].starts_with(prompt); ++at) {
            output.push_back(lines[at]);
        }
        if (!output.empty() && output.back().empty()) {
            output.pop_back();
        }
        outputs.push_back(output);
    }
    return outputs;
}

// Pages of 256 bytes that `bytes` take, rounded up.
unsigned pages_of(std::size_t bytes)
{
    return static_cast<unsigned>((bytes + page_size - 1) / page_size);
}

constexpr unsigned record_size = 128;  // CP/M's files are whole records
// The pages of code of a module too large for every system's memory.
constexpr unsigned huge_pages = 220;

using VrunOnRealSystems = RealCpm;

// One session of VRUN.COM: every example, packed (NAME.DLL) and unpacked
// (NAME.UNP); the args module run as VRUN's module and as a COM with the
// same arguments, which must show the same tail and FCBs; and every
// failure, each with its line and the next command still running.
TEST_P(VrunOnRealSystems, RunsModuleFilesAndRefusesBadOnesWithTheirLines)
{
    const CpmSystem system = GetParam();
    const ExampleModule args = module_of_source(source_dir() / "tests/data/cpm/args.a");
    Bytes damaged = example("hello").packed;
    damaged[damaged.size() / 2] ^= 0x40;
    const Bytes cut(example("life").packed.begin(),
                    example("life").packed.begin() + static_cast<long>(2 * record_size + 1));
    const Bytes huge =
        pack(make_module(Bytes(huge_pages * page_size, 0), Bytes(huge_pages * page_size, 0)));
    std::vector<CpmFile> files = {
        {"vrun.com", read_file(VORSKA_VRUN)},
        {"args.dll", args.packed},
        {"args.com", form_of(args, "--com")},
        {"bad.dll", damaged},
        {"cut.dll", cut},
        {"huge.dll", huge},
        {"text.txt", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'u', 'l', 'e'}},
        {"empty.dll", {}}};
    for (const char* name : {"hello", "life", "monitor", "where"}) {
        files.push_back({std::string(name) + ".dll", example(name).packed});
        files.push_back({std::string(name) + ".unp", example(name).unpacked});
    }

    const Exchange hello{"c:vrun c:hello", {"Hello, world!"}};
    Exchange life{"c:vrun c:life\rq", {}};
    Exchange monitor{"c:vrun c:monitor", {}, {"h", "b 1d", "* 7b 2c", "t Vorska!", "w", "x"}, "> "};
    life.output = test_machine_lines(form_of(example("life"), "--com"), life, "q");
    monitor.output = test_machine_lines(form_of(example("monitor"), "--com"), monitor, "");
    EXPECT_EQ(life.output.back(), "Stopped.");
    Exchange life_unpacked = life;
    life_unpacked.command = "c:vrun c:life.unp\rq";
    Exchange monitor_unpacked = monitor;
    monitor_unpacked.command = "c:vrun c:monitor.unp";
    std::vector<Exchange> exchanges = {hello,
                                       {"c:vrun c:hello.unp", hello.output},
                                       life,
                                       life_unpacked,
                                       monitor,
                                       monitor_unpacked,
                                       {"c:vrun c:where", {}},
                                       {"c:vrun c:where.unp", {}}};
    const std::size_t first_args = exchanges.size();
    // Tails that the three command interpreters parse alike.
    for (const char* tail :
         {"", " b:one two.c", " *.* a:x?.c*", "   lower Case  Words", " one two   ", "  "}) {
        exchanges.push_back({std::string("c:args") + tail, {}});
        exchanges.push_back({std::string("c:vrun c:args") + tail, {}});
    }
    const std::size_t first_failure = exchanges.size();
    for (const Exchange& failure :
         std::vector<Exchange>{{"c:vrun", {"Usage: VRUN [D:]NAME[.TYP] [ARGS]"}},
                               {"c:vrun c:*.dll x", {"C:*.DLL: not a file name"}},
                               {"c:vrun c:nothere", {"C:NOTHERE.DLL: file not found"}},
                               {"c:vrun c:text.txt", {"C:TEXT.TXT: not a module"}},
                               {"c:vrun c:empty", {"C:EMPTY.DLL: not a module"}},
                               {"c:vrun c:bad", {"C:BAD.DLL: damaged: the checksum does not hold"}},
                               {"c:vrun c:cut", {"C:CUT.DLL: damaged: cut off or wrong length"}},
                               {"c:vrun c:huge", {}}}) {
        exchanges.push_back(failure);
        exchanges.push_back(hello);
    }
    const std::size_t huge_at = exchanges.size() - 2;  // the last failure
    // Under CP/M 3 an RSX in front of the BDOS: where's RSX attached to
    // VRUN.COM by GENCOM is loaded below the BDOS with it, and the module
    // must go below the RSX, whose address 0x0006 then holds.
    const std::size_t under_rsx = exchanges.size() + 1;
    if (system == CpmSystem::cpm3) {
        files.push_back({"where.rsx", form_of(example("where_rsx"), "--rsx WHERE")});
        exchanges.push_back({"a:gencom c:vrun c:where", {"", "GENCOM completed."}});
        exchanges.push_back({"c:vrun c:where.unp", {}});
    }
    const std::vector<std::string> lines = lines_of_session(system, files, exchanges);
    const auto outputs = outputs_of(system, lines, exchanges);
    ASSERT_EQ(outputs.size(), exchanges.size());

    // where, at the highest page whose loading fits below the page of the
    // BDOS: exactly for the unpacked file (its records, rounded up to
    // pages, are its pages); packed, within a page of it.
    unsigned page = 0;
    unsigned bdos = 0;
    ASSERT_TRUE(where_told(lines, "c:vrun c:where.unp", page, bdos));
    const auto limit = static_cast<unsigned>(bdos / page_size);
    const ExampleModule& where = example("where");
    const std::size_t unpacked_records = (where.unpacked.size() + record_size - 1) / record_size;
    EXPECT_EQ(page,
              limit - pages_of(std::max(where.unpacked.size(), unpacked_records * record_size)));
    exchanges[7].output = where_lines(page, bdos);
    ASSERT_TRUE(where_told(lines, "c:vrun c:where", page, bdos));
    EXPECT_LE(page, limit - pages_of(where.unpacked.size()));
    EXPECT_GE(page + 1, limit - pages_of(where.unpacked.size()));
    exchanges[6].output = where_lines(page, bdos);

    // The args module as the command interpreter runs it as a COM and as
    // VRUN runs its module file: the same tail and FCBs.  CP/M 2.2's
    // command interpreter alone leaves in byte 15 of the FCB at 0x005C the
    // record count of the extent it loaded the program from; VRUN clears
    // bytes 12 to 15 of both FCBs, as CP/M 3 and MP/M II do.
    for (std::size_t i = first_args; i < first_failure; i += 2) {
        std::vector<std::string> native = outputs[i];
        ASSERT_EQ(native.size(), 4U) << exchanges[i].command;
        EXPECT_TRUE(native[0].starts_with("tail ")) << native[0];
        if (system == CpmSystem::cpm22) {
            native[1].replace(native[1].size() - 2, 2, "00");
        }
        exchanges[i].output = outputs[i];
        exchanges[i + 1].output = native;
    }
    EXPECT_EQ(outputs[first_args + 3][1], "fcb1 02 4F 4E 45 20 20 20 20 20 20 20 20 00 00 00 00");
    EXPECT_EQ(outputs[first_args + 3][2], "fcb2 00 54 57 4F 20 20 20 20 20 43 20 20 00 00 00 00");

    // The huge module: the pages it needs, and what is free from VRUN's end
    // to the BDOS: fewer pages than below the BDOS, VRUN being below them.
    ASSERT_EQ(outputs[huge_at].size(), 1U);
    unsigned needed = 0;
    unsigned free_pages = 0;
    ASSERT_EQ(std::sscanf(outputs[huge_at][0].c_str(),
                          "C:HUGE.DLL: too large for the memory given: %u pages needed, %u free",
                          &needed, &free_pages),
              2)
        << outputs[huge_at][0];
    EXPECT_EQ(needed, pages_of(huge_pages * page_size * 9 / 8));
    EXPECT_LT(free_pages, limit - 1);
    EXPECT_GT(free_pages, limit - 16);
    exchanges[huge_at].output = outputs[huge_at];
    // What README.md tells of the memory is what the system showed.
    const std::string readme = read_text(source_dir() / "README.md");
    const char* const pages_phrase[] = {" pages under CP/M 2.2", " under CP/M 3", " under MP/M II"};
    const std::string phrase = std::to_string(free_pages) + pages_phrase[static_cast<int>(system)];
    EXPECT_NE(readme.find(phrase), std::string::npos) << "README.md lacks \"" << phrase << "\"";
    char lowest[32];
    std::snprintf(lowest, sizeof lowest, "pages from 0x%02X00", limit - free_pages);
    EXPECT_NE(readme.find(lowest), std::string::npos) << "README.md lacks \"" << lowest << "\"";
    if (system == CpmSystem::cpm22) {
        EXPECT_NE(readme.find("`" + outputs[huge_at][0] + "`"), std::string::npos)
            << "README.md lacks " << outputs[huge_at][0];
    }
    if (system == CpmSystem::cpm3) {
        unsigned rsx_page = 0;
        unsigned rsx = 0;
        ASSERT_EQ(outputs[under_rsx].size(), 3U);
        ASSERT_EQ(std::sscanf(outputs[under_rsx][0].c_str(), "where: page %x, BDOS at %x",
                              &rsx_page, &rsx),
                  2);
        EXPECT_LT(rsx, bdos) << "no RSX in front of the BDOS";
        EXPECT_EQ(rsx_page, rsx / page_size - 2);
        exchanges[under_rsx].output = where_lines(rsx_page, rsx);
    }
    for (Exchange& exchange : exchanges) {  // the typed key shows after the command
        exchange.command = exchange.command.substr(0, exchange.command.find('\r'));
    }
    EXPECT_EQ(lines, expected_session(system, exchanges));
}

INSTANTIATE_TEST_SUITE_P(Systems, VrunOnRealSystems,
                         ::testing::Values(CpmSystem::cpm22, CpmSystem::cpm3, CpmSystem::mpm2),
                         param_name);

// The session that README.md shows under "Loading modules from disk on
// CP/M" is what CP/M 2.2 shows for its commands, with VRUN.COM, hello's
// and where's modules and the args module on drive C.
using VrunReadmeSession = OneRealCpm;

TEST_F(VrunReadmeSession, IsWhatCpm22Shows)
{
    const std::vector<CpmFile> files = {
        {"vrun.com", read_file(VORSKA_VRUN)},
        {"hello.dll", example("hello").packed},
        {"where.dll", example("where").packed},
        {"args.dll", module_of_source(source_dir() / "tests/data/cpm/args.a").packed}};
    expect_readme_session(CpmSystem::cpm22, "vrun-session", files);
    const std::string size = std::to_string(files[0].bytes.size()) + " bytes";
    EXPECT_NE(read_text(source_dir() / "README.md").find(size), std::string::npos)
        << "README.md does not give VRUN.COM's size, " << size;
}

// Under CP/M 3 a refused file sets the program return code: SUBMIT skips
// the line after it that starts with ":", and runs such a line after a
// module that ran.
using VrunOnCpm3 = OneRealCpm;

TEST_F(VrunOnCpm3, ARefusalSetsTheReturnCodeThatSubmitTests)
{
    const std::string script =
        "c:vrun c:nothere\r\n:c:vrun c:hello\r\nc:vrun c:where\r\n:c:vrun c:hello\r\n\x1a";
    const std::vector<CpmFile> files = {{"vrun.com", read_file(VORSKA_VRUN)},
                                        {"hello.dll", example("hello").packed},
                                        {"where.dll", example("where").packed},
                                        {"t.sub", Bytes(script.begin(), script.end())}};
    const CpmSystem system = CpmSystem::cpm3;
    const CpmRun run =
        run_cpm(system, files, {{"A>", "a:submit c:t\r"}, {"Hello, world!\r\n\r\nA>", "a:bye\r"}});
    ASSERT_TRUE(run.halted) << run.problem << console_excerpt(system, run.console);
    const std::vector<std::string> lines = session_lines(system, run.console);
    unsigned page = 0;
    unsigned bdos = 0;
    ASSERT_TRUE(where_told(lines, "c:vrun c:where", page, bdos));
    std::vector<std::string> expected = {"A>a:submit c:t",
                                         "",
                                         "A>c:vrun c:nothere",
                                         "C:NOTHERE.DLL: file not found",
                                         "",
                                         "A>:c:vrun c:hello",
                                         "A>c:vrun c:where"};
    for (const std::string& line : where_lines(page, bdos)) {
        expected.push_back(line);
    }
    for (const char* line :
         {"", "A>:c:vrun c:hello", "Hello, world!", "", "A>a:bye", "", "System halted"}) {
        expected.push_back(line);
    }
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace vorska::testing
