// The runner of vorska-check: writes and assembles the variants of a source
// in the current directory, hands the images to the core and prints the
// report.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "driver/check/command.h"

namespace vorska {

// Exit statuses of the check.
constexpr int check_passed = 0;   // every checked page matches
constexpr int check_failed = 1;   // some byte or length does not
constexpr int check_not_run = 2;  // usage, no source, no image from the assembler

// The longest source the check reads.
constexpr std::size_t max_source_size = 64 * 1024 * 1024;

// Reads the source at `path` once, whatever it is (a file, a pipe, a FIFO, a
// device), up to its end, into the new file `copy_path` (created
// exclusively); false with a message in `error` when it can't be opened or
// read, is longer than `limit` bytes (then no more than `limit` + 64 KiB are
// read) or the copy can't be created or written, and then no copy is left.
bool copy_source(const std::string& path, std::size_t limit, const std::string& copy_path,
                 std::string& error);

// Runs the check of `options`: assembles the variants in the current
// directory as a build does, prints the report on `out` and messages on
// `err`, removes its work files and gives the exit status; a report that
// can't be written makes the check one that did not run.
int run_check(const CheckOptions& options, std::FILE* out, std::FILE* err);

}  // namespace vorska
