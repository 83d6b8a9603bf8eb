// What the users of the commands rely on, written out as they see it rather
// than taken from the code, so that a change of the code's constants fails
// the tests that hold the commands to it.
#pragma once

namespace vorska::testing {

// vorska's exit status: 1 after a complete build, 0 after any failure.
constexpr int complete_build = 1;
constexpr int failed_build = 0;

// vorska-check's exit status.
constexpr int check_passed = 0;
constexpr int check_failed = 1;
constexpr int check_not_run = 2;

// vorska's lines: its usage, the assembler's end, a complete build's end.
constexpr const char* usage_text = "\n\nVORSKA SOURCE.A [0]\n\n";
constexpr const char* assembler_done_text = "ZMAC finish\n\n";
constexpr const char* ok_text = "\nOk!\n\n";

// The work files a build writes in the current directory.
constexpr const char* work_file_names[] = {"1.a", "2.a", "1.bin", "2.bin", "1.lst", "2.lst"};

}  // namespace vorska::testing
