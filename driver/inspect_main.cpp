/*
 * Hands the command line and standard streams to run_inspect.
 */
#include <unistd.h>

#include <cstdio>

#include "driver/inspect.h"

int main(int argc, char** argv)
{
    return vorska::run_inspect(argc, argv, stdout, stderr, isatty(STDOUT_FILENO) != 0);
}
