// The rooms of driver/: each command's room (make/, check/, examine/)
// includes only itself, common/ and the layers below; common/ includes only
// itself.  The layers themselves are kept apart by their include roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;

constexpr const char* driver_include = "#include \"driver/";

// The rooms of driver/ that `room`'s code may include.
std::vector<std::string> allowed_rooms(const std::string& room)
{
    return room == "common" ? std::vector<std::string>{"common"}
                            : std::vector<std::string>{room, "common"};
}

TEST(DriverRooms, IncludeOnlyThemselvesAndCommon)
{
    const fs::path driver = testing::source_dir() / "driver";
    std::size_t files = 0;
    for (const fs::directory_entry& room_dir : fs::directory_iterator(driver)) {
        const std::string room = room_dir.path().filename().string();
        for (const fs::directory_entry& entry : fs::directory_iterator(room_dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with("_test.cpp")) {
                continue;  // tests may use any room
            }
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                if (!line.starts_with(driver_include)) {
                    continue;
                }
                const std::string included = line.substr(std::string(driver_include).size());
                const std::string included_room = included.substr(0, included.find('/'));
                const std::vector<std::string> allowed = allowed_rooms(room);
                EXPECT_NE(std::find(allowed.begin(), allowed.end(), included_room), allowed.end())
                    << "driver/" << room << "/" << name << ": " << line;
            }
        }
    }
    EXPECT_GT(files, 0U);
}

}  // namespace
}  // namespace vorska
