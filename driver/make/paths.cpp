#include "driver/make/paths.h"

#include <filesystem>
#include <system_error>

#include "driver/common/work_directory.h"
#include "driver/common/work_files.h"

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
    const std::filesystem::file_status target = std::filesystem::status(module_path, error);
    if (target.type() == std::filesystem::file_type::not_found) {
        return false;
    }
    return error || target.type() != std::filesystem::file_type::regular;
}

}  // namespace vorska
