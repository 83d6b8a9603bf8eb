// The zmac front end over pasmo: "zmac FILE.a" assembles FILE.a into
// FILE.bin, the raw image with the byte at the origin first, and FILE.lst,
// its symbol table, both written whole or neither.  pasmo does not look at
// the result of its writes, so it writes both into pipes that this process
// reads and writes into temporary files with every write and close checked;
// they are renamed into place once pasmo has succeeded.
//
// The front end is made of system calls alone (kernel.h), so that it can be
// linked without a C library: it allocates nothing, and every name is built
// in a static buffer of a fixed size.
#pragma once

#include <cstddef>

namespace vorska::zmac {

constexpr const char* program_name = "zmac";
constexpr const char* usage_line = "usage: zmac FILE.a\n";
// The assembler, found on PATH.
constexpr const char* assembler_name = "pasmo";
constexpr const char* image_suffix = ".bin";
constexpr const char* listing_suffix = ".lst";
// What a temporary file's name adds to the name of the output it becomes.
constexpr const char* partial_suffix = ".part";

constexpr int usage_status = 2;
// An output that could not be written whole or put in place.
constexpr int write_failure_status = 1;
// pasmo could not be found, or found and not run (as the command
// interpreter says it).
constexpr int assembler_not_found_status = 127;
constexpr int assembler_not_run_status = 126;
// pasmo ended by a signal: signal_status_base (system/end_by_signal.h)
// plus the signal's number.

// The longest string the kernel passes a program as an argument or in its
// environment, its NUL included (MAX_ARG_STRLEN), and the room for one of
// this run's names: such a string and the longest suffix, so that every
// name made of the source or of a PATH entry fits.
constexpr std::size_t longest_argument = 32 * 4096;
constexpr std::size_t name_capacity = longest_argument + 16;

// One name, NUL-terminated.
struct Name {
    char text[name_capacity];
    std::size_t size;
};

// The files of one run: FILE.bin and FILE.lst for FILE.a (the name cut at
// its last '.', or whole without one), and their temporary names.
struct OutputNames {
    Name image;
    Name listing;
    Name partial_image;
    Name partial_listing;
};

// Fills `names` with the output names for the source `source`.
void make_output_names(const char* source, OutputNames& names);

// The front end on its command line and environment: removes earlier
// outputs, runs pasmo (with -I $VORSKA_SOURCE_DIR when that is set and not
// empty), puts both outputs in place when pasmo succeeded and both were
// written whole; gives the exit status (pasmo's, or one of those above).
// Ended by SIGHUP, SIGINT, SIGQUIT or SIGTERM (unless ignored from the
// start), it ends pasmo, removes what it wrote and ends by that signal.
// Returns with those four blocked, so that a run whose outputs are in place
// ends with status 0.
int run_zmac(int argc, char** argv, char** environment);

}  // namespace vorska::zmac
