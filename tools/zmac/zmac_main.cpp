// zmac FILE.a: the assembler front end that vorska and vorska-check run,
// started by the C library where it is linked with one.
#include "tools/zmac/front_end.h"

extern char** environ;

int main(int argc, char** argv)
{
    return vorska::zmac::run_zmac(argc, argv, environ);
}
