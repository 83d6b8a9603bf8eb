// The runner of vorska-check: writes and assembles the variants of a source
// in the current directory, hands the images to the core and prints the
// report.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vorska {

struct CheckOptions {
    std::string source_path;
    std::vector<unsigned> pages;  // explicit PAGE arguments; empty for the default set
    bool all_pages = false;
    unsigned jobs = 0;  // assemblies at once; 0 for the processors the process may use
    bool help = false;
    bool version = false;
};

// How a check ended.
enum class CheckOutcome {
    passed,   // every checked page matches
    failed,   // some byte or length does not
    not_run,  // no source, no image from the assembler, no report
};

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
// `err`, removes its work files and gives how it ended.  Its work files are
// named after `tag` (page_runner.h), or after a fresh tag when it is empty.
CheckOutcome run_check(const CheckOptions& options, std::FILE* out, std::FILE* err,
                       std::string_view tag = {});

}  // namespace vorska
