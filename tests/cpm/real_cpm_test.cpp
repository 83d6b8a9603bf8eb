// Programs on real CP/M systems: z80pack's cpmsim running CP/M 2.2, CP/M 3
// and MP/M II from their own disks.  Each test types a session at the
// console and compares what it showed, line by line, with what it must
// show; without VORSKA_Z80PACK the tests are skipped.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cpm/real_cpm.h"

namespace vorska::testing {
namespace {

// A command of a session and the lines its program writes.
struct Exchange {
    std::string command;
    std::vector<std::string> output;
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

std::vector<std::string> commands_of(const std::vector<Exchange>& exchanges)
{
    std::vector<std::string> commands;
    for (const Exchange& exchange : exchanges) {
        commands.push_back(exchange.command);
    }
    return commands;
}

// What a failed run showed, from its first prompt on, cut short.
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
        const CpmSystem system = GetParam();
        const CpmRun run = run_cpm(system, files, session(system, commands_of(exchanges)));
        ASSERT_EQ(run.problem, "") << console_excerpt(system, run.console);
        EXPECT_TRUE(run.halted);
        EXPECT_EQ(session_lines(system, run.console), expected_session(system, exchanges));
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

}  // namespace
}  // namespace vorska::testing
