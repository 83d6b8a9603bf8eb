// The vorska-examine command: checks a module file and shows what it holds,
// or writes its unpacked form, its code relocated to a page, or the module
// as a CP/M program, PRL or RSX.
#pragma once

#include <cstdio>

namespace vorska {

// The whole command on `argv`: output on `out`, diagnostics on `err`,
// colour in the map when `out_is_terminal`; gives the exit status.
int run_examine(int argc, char** argv, std::FILE* out, std::FILE* err, bool out_is_terminal);

}  // namespace vorska
