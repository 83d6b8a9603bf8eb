#include "driver/check.h"

int main(int argc, char** argv)
{
    return vorska::run_vorska_check(argc, argv);
}
