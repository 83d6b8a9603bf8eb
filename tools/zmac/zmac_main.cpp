// zmac FILE.a: the assembler front end that vorska and vorska-check run.
#include "tools/zmac/front_end.h"

int main(int argc, char** argv)
{
    return vorska::zmac::run_zmac(argc, argv);
}
