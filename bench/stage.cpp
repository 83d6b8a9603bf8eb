// Runs one stage of a build in the current directory, for measuring it as a
// process of its own:
//   vorska_stage variants SOURCE   writes 1.a and 2.a from SOURCE
//   vorska_stage relocation MODULE writes MODULE from 1.bin and 2.bin
//   vorska_stage pack MODULE SIZE  packs MODULE of SIZE bytes in place
// Exit status 0 when the stage succeeded, 1 when it failed, 2 on misuse.
#include <cstdlib>
#include <string_view>

#include "driver/common/work_directory.h"
#include "driver/make/module_file.h"
#include "source/origin_variants.h"

namespace {

int run_stage(int argc, const char* const* argv)
{
    if (argc < 3) {
        return 2;
    }
    const std::string_view stage = argv[1];
    if (stage == "variants") {
        vorska::OrgLine org;
        return vorska::write_build_variants(argv[2], org) ? 0 : 1;
    }
    if (stage == "relocation") {
        return vorska::build_relocation_image(vorska::low_image_path, vorska::high_image_path,
                                              argv[2], stdout)
                   ? 0
                   : 1;
    }
    if (stage == "pack" && argc >= 4) {
        return vorska::pack_zero_runs(argv[2], std::atol(argv[3]), stdout) ? 0 : 1;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    return run_stage(argc, argv);
}
