// The runner of vorska-check: writes and assembles the variants of a source
// in the current directory, hands the images to the core and prints the
// report.
#pragma once

#include <cstdio>
#include <string>

#include "driver/check_command.h"

namespace vorska {

// Exit statuses of the check.
constexpr int check_passed = 0;   // every checked page matches
constexpr int check_failed = 1;   // some byte or length does not
constexpr int check_not_run = 2;  // usage, no source, no image from the assembler

// Runs the check of `options`: assembles the variants in the current
// directory as a build does, prints the report on `out` and messages on
// `err`, removes its work files and gives the exit status; a report that
// can't be written makes the check one that did not run.
int run_check(const CheckOptions& options, std::FILE* out, std::FILE* err);

}  // namespace vorska
