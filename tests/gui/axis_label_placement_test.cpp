/*
 * Checks where axis labels are placed along a line, and which of them are dropped. A table row
 * gives each label's tick and length, the room from low to high and the smallest gap; the
 * placement returns one start per label, or nothing for a dropped one. The test compares the
 * starts with the row and then checks the rules on the result itself, so a row whose expected
 * starts break a rule fails too.
 */
#include "common/gui/axis_label_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace telmora::gui {
namespace {

struct PlacementCase {
    const char* name;
    std::vector<AxisLabelExtent> labels;
    double low;
    double high;
    double gap;
    std::vector<std::optional<double>> starts;
};

class AxisLabelPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(AxisLabelPlacement, LabelsStayInsideCoverTheirTicksAndKeepApart) {
    const PlacementCase& c = GetParam();
    const std::vector<std::optional<double>> starts = place_axis_labels(c.labels, c.low, c.high, c.gap);
    ASSERT_EQ(starts.size(), c.labels.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        ASSERT_EQ(starts[i].has_value(), c.starts[i].has_value()) << "label " << i;
        if (!starts[i]) continue;
        EXPECT_DOUBLE_EQ(*starts[i], *c.starts[i]) << "label " << i;
        const double end = *starts[i] + c.labels[i].length;
        EXPECT_GE(*starts[i], c.low) << "label " << i;
        EXPECT_LE(end, c.high) << "label " << i;
        EXPECT_LE(*starts[i], c.labels[i].tick) << "label " << i << " leaves its tick";
        EXPECT_GE(end, c.labels[i].tick) << "label " << i << " leaves its tick";
        // Labels can run in either direction along the axis, so either one of a pair may be the
        // left one.
        for (std::size_t k = 0; k < i; ++k) {
            if (!starts[k]) continue;
            const double k_end = *starts[k] + c.labels[k].length;
            EXPECT_TRUE(end + c.gap <= *starts[k] || k_end + c.gap <= *starts[i]) << "labels " << k << " and " << i;
        }
    }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A label is centred on its tick and moved in if it would leave the room: tick 100 with length 30
// would span 85 to 115, so it starts at 70. When a moved label meets a centred one, the moved one
// goes, even if it comes first in the list. Between centred labels the earlier one stays: the
// first ends at 18 and needs the room up to 23, but the second starts at 22 and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, AxisLabelPlacement,
    testing::Values(
        PlacementCase{"CentredInTheMiddle", {{50, 20}}, 0, 100, 5, {40.0}},
        PlacementCase{"AtTheVeryRightEdgeMovedIn", {{100, 30}}, 0, 100, 5, {70.0}},
        PlacementCase{"AtTheVeryLeftEdgeMovedIn", {{0, 30}}, 0, 100, 5, {0.0}},
        PlacementCase{"JustInsideTheRightEdge", {{95, 30}}, 0, 100, 5, {70.0}},
        PlacementCase{"TickBeyondTheRoom", {{-1, 30}, {101, 30}}, 0, 100, 5, {std::nullopt, std::nullopt}},
        PlacementCase{"LongerThanThePicture", {{50, 120}}, 0, 100, 5, {std::nullopt}},
        PlacementCase{"NarrowPicture", {{5, 20}, {0, 10}}, 0, 10, 2, {std::nullopt, 0.0}},
        PlacementCase{"RoomStartsPastAnotherAxis", {{12, 20}, {8, 20}, {60, 20}}, 10, 100, 5,
                      {10.0, std::nullopt, 50.0}},
        PlacementCase{"MovedEdgeLabelGivesWayToItsNeighbour", {{70, 40}, {100, 40}}, 0, 100, 5, {50.0, std::nullopt}},
        PlacementCase{"MovedEdgeLabelGivesWayAtTheLeftToo", {{0, 40}, {30, 40}}, 0, 100, 5, {std::nullopt, 10.0}},
        PlacementCase{"MovedEdgeLabelKeptWhenClear", {{0, 20}, {50, 20}, {100, 20}}, 0, 100, 5, {0.0, 40.0, 80.0}},
        PlacementCase{"GapBetweenCentredLabels", {{10, 16}, {30, 16}, {50, 16}}, 0, 100, 5, {2.0, std::nullopt, 42.0}},
        PlacementCase{"TicksRunningDownwards", {{100, 20}, {50, 20}, {0, 20}}, 0, 100, 5, {80.0, 40.0, 0.0}},
        PlacementCase{"NothingToMeasure", {{kNaN, 20}, {50, 0}}, 0, 100, 5, {std::nullopt, std::nullopt}},
        PlacementCase{"EmptyRoom", {{50, 20}}, kNaN, 100, 5, {std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora::gui
