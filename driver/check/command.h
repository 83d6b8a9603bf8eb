// The command line of vorska-check and the whole command.
#pragma once

#include <cstdio>
#include <string>

#include "driver/check/runner.h"
#include "driver/common/usage_error.h"

namespace vorska {

// Exit statuses of the check.
constexpr int check_passed = 0;   // every checked page matches
constexpr int check_failed = 1;   // some byte or length does not
constexpr int check_not_run = 2;  // usage, no source, no image from the assembler

// The exit status of a check that ended in `outcome`.
int check_exit_status(CheckOutcome outcome);

// The options of `argv`, or the usage error that refuses them.  Uses
// getopt_long and resets its state first.
ParsedCommandLine<CheckOptions> parse_check_command_line(int argc, char** argv);

// The whole command: options, --help, --version, the check, with the report
// and help on `out` and messages on `err`; gives the exit status.
int run_vorska_check(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace vorska
