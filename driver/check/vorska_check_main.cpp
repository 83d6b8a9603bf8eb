#include <cstdio>

#include "driver/check/command.h"

int main(int argc, char** argv)
{
    return vorska::run_vorska_check(argc, argv, stdout, stderr);
}
