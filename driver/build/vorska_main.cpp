/*
 * Hands the arguments to run_vorska and exits with its status.
 */
#include "driver/build/build.h"

int main(int argc, char** argv)
{
    return vorska::run_vorska(argc, argv);
}
