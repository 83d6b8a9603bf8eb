#include <unistd.h>

#include <cstdio>

#include "driver/examine/examine.h"

int main(int argc, char** argv)
{
    return vorska::run_examine(argc, argv, stdout, stderr, isatty(STDOUT_FILENO) != 0);
}
