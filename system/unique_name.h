// Random names for files that must not meet another run's or another
// file's: temporary files, the files of one run.
#pragma once

#include <cstddef>
#include <string>

namespace vorska {

// `length` random letters and digits: from the system's random source, else
// from the time, the process id and the calls before, so that two calls
// differ.
std::string random_name_part(std::size_t length);

}  // namespace vorska
