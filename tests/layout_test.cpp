// What each part of the tree may include: a layer (module/, system/,
// source/) itself and the layers below it; driver/common/ itself and the
// layers; a command's room of driver/ (make/, check/, examine/) itself,
// common/ and the layers.  Every include form is read ("..." and <...>,
// with ./ and ../), in the code and in the unit tests beside it, which may
// include the test helpers of tests/ as well.  The include roots of the
// build refuse the "layer/..." forms that run upward (CMakeLists.txt); this
// test catches the relative forms too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;

// The layers, lowest first, and the rooms of driver/ above common/.
const std::vector<std::string> layers = {"module", "system", "source", "driver/common"};
const std::vector<std::string> command_rooms = {"driver/make", "driver/check", "driver/examine"};
constexpr const char* test_helpers = "tests";
constexpr const char* unit_test_suffix = "_test.cpp";

// The part of the tree a path relative to the top lies in: a layer, a room,
// tests, or empty.
std::string part_of(const fs::path& relative)
{
    const std::string text = relative.generic_string();
    for (const std::vector<std::string>* parts : {&layers, &command_rooms}) {
        for (const std::string& part : *parts) {
            if (text.starts_with(part + "/")) {
                return part;
            }
        }
    }
    return text.starts_with(std::string(test_helpers) + "/") ? test_helpers : "";
}

// The parts that the file at `relative` may include.
std::vector<std::string> allowed_parts(const fs::path& relative)
{
    const std::string part = part_of(relative);
    std::vector<std::string> allowed;
    for (const std::string& layer : layers) {
        allowed.push_back(layer);
        if (layer == part) {
            break;
        }
    }
    if (std::find(command_rooms.begin(), command_rooms.end(), part) != command_rooms.end()) {
        allowed.push_back(part);
    }
    if (relative.filename().string().ends_with(unit_test_suffix)) {
        allowed.push_back(test_helpers);
    }
    return allowed;
}

// The file of the tree, relative to its top, that `included` names from the
// file at `relative`: beside it, from the top (a layer root) or from tests/;
// nothing for a file outside the tree (the system's, a generated one).
std::optional<fs::path> resolve(const fs::path& top, const fs::path& relative,
                                const std::string& included)
{
    for (const fs::path& base : {top / relative.parent_path(), top, top / test_helpers}) {
        const fs::path candidate = (base / included).lexically_normal();
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) {
            const fs::path inside = candidate.lexically_relative(top);
            if (!inside.empty() && *inside.begin() != "..") {
                return inside;
            }
        }
    }
    return std::nullopt;
}

// Why the include `line` of the file at `relative` breaks the layout;
// nothing when it keeps to it or is no include.
std::optional<std::string> include_fault(const fs::path& top, const fs::path& relative,
                                         const std::string& line)
{
    static const std::regex include_line(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
    std::smatch match;
    if (!std::regex_search(line, match, include_line)) {
        return std::nullopt;
    }
    const std::optional<fs::path> target = resolve(top, relative, match[1].str());
    if (!target) {
        return std::nullopt;
    }
    const std::string part = part_of(*target);
    const std::vector<std::string> allowed = allowed_parts(relative);
    if (std::find(allowed.begin(), allowed.end(), part) != allowed.end()) {
        return std::nullopt;
    }
    return relative.generic_string() + ": " + line + " reaches " + target->generic_string();
}

TEST(Layout, IncludeFaultsAreFoundInEveryForm)
{
    const fs::path top = testing::source_dir();
    const struct {
        const char* file;
        const char* line;
        bool fault;
    } cases[] = {
        {"module/bytes.cpp", "#include \"module/format.h\"", false},
        {"module/bytes.cpp", "#include <vector>", false},
        {"module/bytes.cpp", "#include \"../driver/common/file_io.h\"", true},
        {"module/bytes.cpp", "#include \"system/descriptor.h\"", true},
        {"module/bytes.cpp", "  #  include <source/origin_variants.h>", true},
        {"system/descriptor.cpp", "#include \"module/bytes.h\"", false},
        {"system/descriptor.cpp", "#include \"../source/origin_variants.h\"", true},
        {"source/origin_variants.cpp", "#include \"system/descriptor.h\"", false},
        {"source/origin_variants_test.cpp", "#include \"driver/common/work_directory.h\"", true},
        {"source/origin_variants_test.cpp", "#include \"test_support.h\"", false},
        {"source/origin_variants.cpp", "#include \"test_support.h\"", true},
        {"driver/common/symbols.cpp", "#include \"driver/check/labels.h\"", true},
        {"driver/common/symbols.cpp", "#include \"../check/labels.h\"", true},
        {"driver/common/symbols.cpp", "#include \"source/origin_variants.h\"", false},
        {"driver/check/pages.cpp", "#include \"driver/common/work_files.h\"", false},
        {"driver/check/pages.cpp", "#include \"./labels.h\"", false},
        {"driver/check/pages.cpp", "#include \"../common/work_files.h\"", false},
        {"driver/check/pages.cpp", "#include \"../examine/report.h\"", true},
        {"driver/check/pages.cpp", "#include \"driver/make/build.h\"", true},
        {"driver/check/report_test.cpp", "#include \"driver/examine/report.h\"", true},
        {"driver/examine/cpm_forms_test.cpp", "#include \"z80/loader_fixture.h\"", false},
        {"driver/examine/examine.cpp", "#include \"cpm_code.h\"", false},  // generated
    };
    for (const auto& c : cases) {
        EXPECT_EQ(include_fault(top, c.file, c.line).has_value(), c.fault)
            << c.file << ": " << c.line;
    }
}

TEST(Layout, EveryIncludeStaysInItsLayerOrRoom)
{
    const fs::path top = testing::source_dir();
    std::size_t files = 0;
    for (const std::vector<std::string>* parts : {&layers, &command_rooms}) {
        for (const std::string& part : *parts) {
            for (const fs::directory_entry& entry : fs::directory_iterator(top / part)) {
                const std::string name = entry.path().filename().string();
                if (!name.ends_with(".cpp") && !name.ends_with(".h")) {
                    continue;
                }
                ++files;
                const fs::path relative = entry.path().lexically_relative(top);
                std::ifstream in(entry.path());
                std::string line;
                while (std::getline(in, line)) {
                    const std::optional<std::string> fault = include_fault(top, relative, line);
                    EXPECT_FALSE(fault) << *fault;
                }
            }
        }
    }
    EXPECT_GT(files, layers.size() + command_rooms.size());
}

}  // namespace
}  // namespace vorska
