// The work directory: what vorska and vorska-check do with their files in
// the current directory, and the assemble step both commands share, so that
// the check builds exactly as the builder does.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/common/work_files.h"
#include "module/relocation_image.h"
#include "source/origin_variants.h"

namespace vorska {

// The first of `names` that names the same file as `path`, by file identity
// (as std::filesystem::equivalent has it: a device, FIFO or socket is no
// file of the kind); nullptr when none does or `path` doesn't exist.
const char* same_file_among(const std::string& path, std::span<const char* const> names);

// True when `path` names the same file as one of `names`, by file identity;
// false for a path that doesn't exist.
bool is_one_of(const std::string& path, std::span<const char* const> names);

// Deletes the files `names` in order, passing over any that can't be deleted.
void remove_files(std::span<const char* const> names);

// True when `source_path` is one of `work_files` in the current directory, by
// file identity.
bool is_work_file(const std::string& source_path, std::span<const char* const> work_files);

// The directory of `source_path` as the front end is told it: the part
// before the last "/", "/" for a file at the root, "." without a "/".
std::string source_directory(std::string_view source_path);

// Why a source whose ORG line the variants did not find can't be built or
// checked at two origins, with the line that holds ORG in another form when
// `org` names one.
std::string no_org_line_text(const OrgLine& org);

// Why a program whose module header covers some of its code (`cover`, not
// empty) will not run from its module: what lies there and the reserved
// prefix that keeps it clear.
std::string header_cover_text(const HeaderCover& cover);

// The environment of an assembler run: this process's, with the variable
// `source_dir_variable` set to `source_dir`.
std::vector<std::string> assembler_environment(const std::string& source_dir);

// Runs "zmac VARIANT" through the command interpreter with the environment
// `environment` (as `assembler_environment` forms it) and waits for it;
// `out` is flushed first so the assembler's lines follow what came before.
// Gives its wait status (-1 when it could not be started or waited for),
// which the build only names when it fails for want of an image.
int run_assembler(const char* variant_path, std::span<const std::string> environment,
                  std::FILE* out);

// Writes the two build variants of `source_path` and tells in `org` what the
// copy found of the ORG line; false when the source can't be read or a
// variant can't be written, with "FILE: why" in `failure` when given.
bool write_build_variants(const char* source_path, OrgLine& org, std::string* failure = nullptr);

// The wait statuses of the two assembler runs of a build.
struct AssemblerRuns {
    int high_status = 0;  // of "zmac 2.a"
    int low_status = 0;   // of "zmac 1.a"
};

// Removes the images and symbol tables of any earlier run, then runs
// "zmac 2.a" and "zmac 1.a", in that order.
AssemblerRuns assemble_build_variants(const std::string& source_path, std::FILE* out);

// How the assembler run of `variant_path` with the wait status `status`
// ended, when not with status 0: "zmac 1.a ended with status 2" (or "was
// killed by signal 9", "could not be run"); empty when it succeeded.
std::string assembler_failure(const char* variant_path, int status);

}  // namespace vorska
