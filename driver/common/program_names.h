// The names of the three commands, as they are installed and as their
// messages begin.
#pragma once

namespace vorska {

constexpr const char* build_program_name = "vorska";
constexpr const char* check_program_name = "vorska-check";
constexpr const char* examine_program_name = "vorska-examine";

}  // namespace vorska
