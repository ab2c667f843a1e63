/*
 * Checks the buffers and flags a display area holds between computing a view and colouring it. A
 * new area has allocated images but no data, and asks for colour. The gradient is filled for the
 * current time direction, so that direction has to be set before prepare_gradient(). Both the
 * gradient and the images keep their memory while the size stays the same.
 */
#include "client/portal/display_area.h"

#include <gtest/gtest.h>

namespace telmora {
namespace {

TEST(DisplayArea, StartsWithoutDataAndAsksForColour) {
    const DisplayArea area(cv::Size(480, 400), cv::Size(120, 400));
    EXPECT_EQ(area.spectrum.size(), cv::Size(480, 400));
    EXPECT_EQ(area.spectrum.type(), CV_32FC1);
    EXPECT_EQ(area.mask.size(), cv::Size(480, 400));
    EXPECT_EQ(area.mask.type(), CV_8UC1);
    EXPECT_EQ(area.gradient.size(), cv::Size(120, 400));
    EXPECT_EQ(area.gradient.type(), CV_8UC1);
    EXPECT_EQ(area.time_direction, 0);
    EXPECT_EQ(area.colormap, -1);
    EXPECT_FALSE(area.has_data);
    EXPECT_FALSE(area.recalculate);
    EXPECT_FALSE(area.redraw);
    EXPECT_TRUE(area.recolour);
}

struct GradientCase {
    const char* name;
    std::int32_t time_direction;
    cv::Size size;
    // (column, row) -> value
    std::vector<std::pair<cv::Point, int>> expected;
};

// GoogleTest finds this by its name and prints the case's name instead of its raw bytes.
void PrintTo(const GradientCase& c, std::ostream* os) { *os << c.name; }

class Gradient : public testing::TestWithParam<GradientCase> {};

TEST_P(Gradient, RisesTowardPowerMaximum) {
    const GradientCase& c = GetParam();
    DisplayArea area(cv::Size(4, 4), cv::Size(4, 4));
    area.time_direction = c.time_direction;
    // The size differs from the 4 x 4 the area was built with, so the gradient has to be
    // reallocated as well as filled.
    area.prepare_gradient(c.size);
    ASSERT_EQ(area.gradient.size(), c.size);
    ASSERT_EQ(area.gradient.type(), CV_8UC1);
    for (const auto& [point, value] : c.expected) {
        EXPECT_EQ(area.gradient.at<std::uint8_t>(point), value) << "at column " << point.x << ", row " << point.y;
    }
}

// Values are truncated, not rounded. With 100 rows, row 50 gives 255 * 50 / 100 = 127 and row 99
// gives 255 * 1 / 100 = 2; with 100 columns, column 99 gives 255 * 99 / 100 = 252. The far end
// therefore stops short of 0 or 255, and a single row is 255 but a single column 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gradient,
    testing::Values(
        // Vertical directions (bit 0 clear): power along y, maximum at the top.
        GradientCase{"vertical_100_rows", 0, {3, 100}, {{{0, 0}, 255}, {{2, 0}, 255}, {{1, 50}, 127}, {{0, 99}, 2}}},
        GradientCase{"vertical_descending", 6, {3, 100}, {{{0, 0}, 255}, {{2, 99}, 2}}},
        GradientCase{"vertical_one_row", 2, {5, 1}, {{{0, 0}, 255}, {{4, 0}, 255}}},
        // Horizontal directions (bit 0 set): power along x, minimum at the left.
        GradientCase{"horizontal_100_columns", 1, {100, 3}, {{{0, 0}, 0}, {{50, 1}, 127}, {{99, 2}, 252}}},
        GradientCase{"horizontal_descending", 7, {100, 3}, {{{0, 2}, 0}, {{99, 0}, 252}}},
        GradientCase{"horizontal_one_column", 5, {1, 4}, {{{0, 0}, 0}, {{0, 3}, 0}}}),
    [](const testing::TestParamInfo<GradientCase>& info) { return std::string(info.param.name); });

TEST(DisplayArea, GradientKeepsItsMemoryForTheSameSize) {
    DisplayArea area(cv::Size(4, 4), cv::Size(10, 20));
    const uchar* before = area.gradient.data;
    area.prepare_gradient(cv::Size(10, 20));
    EXPECT_EQ(area.gradient.data, before);
    area.time_direction = 1;
    area.prepare_gradient(cv::Size(30, 20));
    EXPECT_EQ(area.gradient.size(), cv::Size(30, 20));
    // The top left corner is 255 in a vertical gradient, so 0 shows that the new direction was
    // used.
    EXPECT_EQ(area.gradient.at<std::uint8_t>(0, 0), 0);
}

TEST(DisplayArea, ClearImageDropsDataButKeepsPixelsOfTheSameSize) {
    DisplayArea area(cv::Size(8, 6), cv::Size(4, 4));
    area.spectrum.setTo(-3.5f);
    area.mask.setTo(255);
    area.has_data = true;
    const uchar* spectrum_before = area.spectrum.data;

    area.clear_image(cv::Size(8, 6));
    EXPECT_FALSE(area.has_data);
    EXPECT_EQ(area.spectrum.data, spectrum_before);
    // The old pixels stay in place, here the last one at row 5, column 7, so has_data alone tells
    // whether they still mean anything.
    EXPECT_EQ(area.spectrum.at<float>(5, 7), -3.5f);
    EXPECT_EQ(area.mask.at<std::uint8_t>(0, 0), 255);

    area.has_data = true;
    area.clear_image(cv::Size(16, 2));
    EXPECT_FALSE(area.has_data);
    EXPECT_EQ(area.spectrum.size(), cv::Size(16, 2));
    EXPECT_EQ(area.spectrum.type(), CV_32FC1);
    EXPECT_EQ(area.mask.size(), cv::Size(16, 2));
    EXPECT_EQ(area.mask.type(), CV_8UC1);
}

}  // namespace
}  // namespace telmora
