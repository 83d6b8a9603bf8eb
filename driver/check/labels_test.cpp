/*
 * Checks which symbols find_labels keeps and in what order, and how label_before turns an offset
 * into text from a sorted list of labels.
 */
#include "driver/check/labels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorska {
namespace {

TEST(CheckLabels, LabelsAreSymbolsThatMoveOrLieInTheProgram)
{
    // count and limit are constants; aligned stays at 0x0200 at both origins
    // but lies within the program at both.
    const std::vector<std::pair<std::string, std::uint32_t>> low = {
        {"aligned", 0x200}, {"count", 3}, {"entry", 0}, {"limit", 0x4000}, {"table", 0x12}};
    const std::vector<std::pair<std::string, std::uint32_t>> high = {
        {"aligned", 0x200}, {"count", 3}, {"entry", 0x100}, {"limit", 0x4000}, {"table", 0x112}};
    // The lengths put aligned on the last byte of both images: offset 0x200 of 0x201 bytes, and
    // 0x200 - 0x100 = 0x100 of 0x101 bytes.
    const std::vector<Label> labels = find_labels(low, 0x201, high, 0x101);
    ASSERT_EQ(labels.size(), 3U);
    // The order follows the offset, not the name: aligned comes first in both tables but last
    // here.
    EXPECT_EQ(labels[0].name, "entry");
    EXPECT_EQ(labels[1].name, "table");
    EXPECT_EQ(labels[1].offset, 0x12U);
    EXPECT_EQ(labels[1].high_offset, 0x12);
    EXPECT_EQ(labels[2].name, "aligned");
    EXPECT_EQ(labels[2].high_offset, 0x100);
}

TEST(CheckLabels, NamesTheNearestLabelBeforeAnOffset)
{
    const std::vector<Label> labels = {
        {"entry", 0x00, 0}, {"start", 0x10, 0x10}, {"table", 0x20, 0x20}};
    EXPECT_EQ(label_before(labels, 0x00), "entry");
    // The distance is written in decimal.
    EXPECT_EQ(label_before(labels, 0x0F), "entry+15");
    EXPECT_EQ(label_before(labels, 0x10), "start");
    EXPECT_EQ(label_before(labels, 0x21), "table+1");
    // An offset below the first label has no name.
    const std::vector<Label> late = {{"late", 0x08, 0x08}};
    EXPECT_EQ(label_before(late, 0x07), "");
    EXPECT_EQ(label_before({}, 0x07), "");
}

}  // namespace
}  // namespace vorska
