/*
 * Prepares the process's handling of interruption, file size limits and job control, then runs the
 * check on stdout and stderr.
 */
#include <cstdio>

#include "driver/check/command.h"
#include "driver/common/interruption.h"
#include "driver/common/program_names.h"

int main(int argc, char** argv)
{
    // These three calls come before the check, so the whole run is covered by them.
    vorska::end_runs_cleanly(vorska::check_program_name);
    vorska::fail_writes_past_file_size_limit();
    vorska::keep_job_control();
    return vorska::run_vorska_check(argc, argv, stdout, stderr);
}
