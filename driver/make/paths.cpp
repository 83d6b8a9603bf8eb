#include "driver/make/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "driver/common/work_directory.h"
#include "driver/common/work_files.h"
#include "system/descriptor.h"

namespace vorska {

bool is_work_or_module_file(const std::string& source_path, const std::string& module_path)
{
    const char* module_name[] = {module_path.c_str()};
    return is_work_file(source_path, build_work_files) || is_one_of(source_path, module_name);
}

bool is_unwritable_module_path(const std::string& module_path)
{
    std::error_code error;
    const std::filesystem::file_status link = std::filesystem::symlink_status(module_path, error);
    if (error || link.type() == std::filesystem::file_type::not_found) {
        return false;  // nothing there: the module is created
    }
    // Follows a symlink: a link to a regular file is written through, and
    // a dangling one creates the file it leads to, as vorska-examine -o does.
    struct stat target {};
    if (::stat(module_path.c_str(), &target) != 0) {
        return errno != ENOENT && errno != ENOTDIR;  // a link to nothing yet: followed
    }
    // A regular file that is one of this process's open files (vorska
    // SOURCE >MODULE): the module would be written into the lines of the
    // run.
    return !S_ISREG(target.st_mode) || open_descriptor_of_file(target) >= 0;
}

std::optional<std::string> refused_path(const std::string& source_path,
                                        const std::string& module_path)
{
    // The source is compared with every file the build writes at once.
    std::array<const char*, std::size(build_work_files) + 1> written{};
    std::copy(std::begin(build_work_files), std::end(build_work_files), written.begin());
    written.back() = module_path.c_str();
    const char* same = same_file_among(source_path, written);
    if (same == written.back()) {
        return source_path + ": the source is the module file the build writes";
    }
    if (same != nullptr) {
        return source_path + ": the source is the work file " + same +
               ", which the build writes over";
    }
    if (is_unwritable_module_path(module_path)) {
        return module_path + ": no module can be written there: it is no regular file";
    }
    return std::nullopt;
}

}  // namespace vorska
