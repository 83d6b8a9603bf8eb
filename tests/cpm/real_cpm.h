// Runs programs on real CP/M systems: z80pack's cpmsim with the disk images
// of CP/M 2.2, CP/M 3 and MP/M II from the tree that VORSKA_Z80PACK names.
// cpmsim is built once into the build directory from a copy of that tree;
// each run boots a fresh copy of the system's disks, with the program files
// on a blank drive C, types the commands of a session at the console as
// each prompt appears, and gives back what the console showed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorska::testing {

// The environment variable that names the z80pack tree.
constexpr const char* z80pack_variable = "VORSKA_Z80PACK";

// What a test without the tree says when it skips.
constexpr const char* z80pack_skip_message =
    "no real CP/M systems: set VORSKA_Z80PACK to a z80pack tree (one with "
    "cpmsim/srcsim, cpmsim/srctools and cpmsim/disks/library) to run these tests";

enum class CpmSystem { cpm22, cpm3, mpm2 };

// The system's name for test names and messages: "CP/M 2.2", "CP/M 3",
// "MP/M II".
const char* system_name(CpmSystem system);

// The prompt of the system's command interpreter on drive A: "A>", under
// MP/M II "0A>".
const char* system_prompt(CpmSystem system);

// A file for drive C: its CP/M name in lower case ("hello.com") and bytes.
struct CpmFile {
    std::string name;
    Bytes bytes;
};

// One step of a session: once the console's output since the last step
// ends with `wait_for`, `send` is typed (as it stands: lines end in "\r").
struct ConsoleStep {
    std::string wait_for;
    std::string send;
};

struct CpmRun {
    bool halted = false;  // the simulator stopped with status 0 (BYE)
    std::string console;  // all it wrote, the banner included
    std::string problem;  // why the run could not be made, when it couldn't
};

// The z80pack tree named by VORSKA_Z80PACK; empty when the variable is
// unset or empty.
std::filesystem::path z80pack_tree();

// Builds cpmsim and cpmrecv once into the build directory (runs of other
// test processes wait for the one that builds); empty when built, else why
// not.
std::string prepare_cpmsim();

// The steps that boot `system` to its prompt on drive A, type each of
// `commands` (a line each, or as written when it ends in "\r" or holds
// one) at a prompt and end with BYE, which halts the simulator.
std::vector<ConsoleStep> session(CpmSystem system, const std::vector<std::string>& commands);

// Boots `system` from fresh copies of its disks with `files` on drive C and
// runs `steps`, one run on the machine at a time (cpmsim's pipes in
// /tmp/.z80pack have fixed names).  A run that does not halt within
// `cpm_run_time_limit` seconds or writes more than `cpm_console_limit`
// bytes is killed.
CpmRun run_cpm(CpmSystem system, const std::vector<CpmFile>& files,
               const std::vector<ConsoleStep>& steps);

constexpr int cpm_run_time_limit = 60;
constexpr std::size_t cpm_console_limit = 1 << 20;

// The console's lines from the first prompt of the command interpreter to
// "System halted", without their CRs.
std::vector<std::string> session_lines(CpmSystem system, const std::string& console);

}  // namespace vorska::testing
