/*
 * Hands the arguments and standard streams to the check command.
 */
#include <cstdio>

#include "driver/check_command.h"

int main(int argc, char** argv)
{
    return vorska::run_vorska_check(argc, argv, stdout, stderr);
}
