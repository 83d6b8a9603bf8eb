/*
 * Makes three process-wide settings before the build runs; its result becomes the exit status.
 */
#include "driver/common/interruption.h"
#include "driver/make/build.h"

int main(int argc, char** argv)
{
    vorska::end_runs_cleanly();
    vorska::fail_writes_past_file_size_limit();
    vorska::keep_job_control();
    return vorska::run_vorska(argc, argv, stdout, stderr);
}
