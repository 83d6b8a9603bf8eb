// The paths a build refuses: a source that is one of its own files, a
// module path no module can be written to.
#pragma once

#include <optional>
#include <string>

namespace vorska {

// True when `source_path` is one of the build's work files or the file
// `module_path`, by file identity.
bool is_work_or_module_file(const std::string& source_path, const std::string& module_path);

// True when `module_path` exists and is neither a regular file nor a symlink
// to one or to nothing yet (a directory, FIFO, device, a link that loops),
// or is one of this process's open files (its standard output redirected
// there): no module goes there.  A dangling link is followed: the module is
// created where it leads.
bool is_unwritable_module_path(const std::string& module_path);

// Why the build refuses the source `source_path` before any file is
// touched, as "FILE: why", or nothing: it is one of the work files or the
// module, or the module path `module_path` can take no module.
std::optional<std::string> refused_path(const std::string& source_path,
                                        const std::string& module_path);

}  // namespace vorska
