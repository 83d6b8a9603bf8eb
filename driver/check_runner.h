// The runner of vorska-check: writes and assembles the variants of a source
// in the current directory, hands the images to the core and prints the
// report.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "module/byte_io.h"

#include "driver/check_command.h"

namespace vorska {

// Exit statuses of the check.
constexpr int check_passed = 0;   // every checked page matches
constexpr int check_failed = 1;   // some byte or length does not
constexpr int check_not_run = 2;  // usage, no source, no image from the assembler

// The variant assembled at each check page, one page after the other.
constexpr const char* page_variant_path = "3.a";
constexpr const char* page_image_path = "3.bin";
constexpr const char* page_symbols_path = "3.lst";
// Symbol tables the front end leaves beside the images of the build variants.
constexpr const char* low_symbols_path = "1.lst";
constexpr const char* high_symbols_path = "2.lst";

constexpr const char* check_work_files[] = {"1.a",   "2.a",   "3.a",   "1.bin", "2.bin",
                                            "3.bin", "1.lst", "2.lst", "3.lst"};

// The longest source the check reads.
constexpr std::size_t max_source_size = 64 * 1024 * 1024;

// Reads the source at `path` once, whatever it is (a file, a pipe, a FIFO,
// a device), into `source`, up to its end; false with a message in `error`
// when it can't be opened or read, or is longer than `limit` bytes (then no
// more than `limit` + 1 bytes are read).
bool read_source(const std::string& path, std::size_t limit, Bytes& source, std::string& error);

// True when `source_path` is one of the check's work files, by identity.
bool is_check_work_file(const std::string& source_path);

// Deletes the check's work files, passing over any that can't be deleted.
void remove_check_work_files();

// Runs the check of `options`: assembles the variants in the current
// directory, prints the report on `out` and messages on `err`, and gives the
// exit status.
int run_check(const CheckOptions& options, std::FILE* out, std::FILE* err);

}  // namespace vorska
