/*
 * Arranges for an orderly end on interruption and at the file size limit before run_examine gives
 * the exit status.
 */
#include <unistd.h>

#include <cstdio>

#include "driver/common/interruption.h"
#include "driver/common/program_names.h"
#include "driver/examine/examine.h"

int main(int argc, char** argv)
{
    vorska::end_runs_cleanly(vorska::examine_program_name);
    vorska::fail_writes_past_file_size_limit();
    return vorska::run_examine(argc, argv, stdout, stderr, isatty(STDOUT_FILENO) != 0);
}
