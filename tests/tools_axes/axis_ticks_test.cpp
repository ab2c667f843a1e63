/*
 * Checks how ticks are chosen, labelled and drawn along the edges of a plot. The earlier tests ask
 * heckbert_ticks or a fit function for an AxisTicks and read its step, its pattern or single ticks
 * by index; the drawing tests paint into four-channel images and look at the pixels or at the
 * label boxes the drawers report. The fixture builds one TickDimens before each test, and
 * expectations such as three ticks on 100 pixels rest on its font height of 13.
 */
#include "client/overlays/axis_ticks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "client/overlays/axes_drawing.h"
#include "client/overlays/major_tick.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

const std::string kFont = "/usr/share/fonts/truetype/croscore/Cousine-Regular.ttf";

std::shared_ptr<TickDimens> font_dims(int font_height = 13) {
    return std::make_shared<TickDimens>(kFont, cv::Scalar(255, 255, 255, 255), font_height, 10, 2, 5, 1, 5, -1, 8);
}

class AxisTicksTest : public ::testing::Test {
protected:
    // Text can only be measured and drawn with the font file, so a machine without it skips these
    // tests instead of failing them. The skip returns from SetUp with dims still null, which does
    // no harm because the test body is then not run.
    void SetUp() override {
        test::register_test_loggers();
        if (!std::filesystem::exists(kFont)) GTEST_SKIP() << "font " << kFont << " missing";
        dims = font_dims();
    }
    std::shared_ptr<TickDimens> dims;
};

TEST_F(AxisTicksTest, NiceNumberTickSets) {
    struct Case {
        double start;
        double end;
        double step;
        double unit;
        std::int64_t exponent;
        std::vector<std::string> labels;  // major ticks 0, 1, 2
    };
    // Three ticks leave two gaps, and the gap is brought to a round number: 10 / 2 is 5 already,
    // while 0.5 / 2 = 0.25 becomes 0.2. That step needs one decimal, hence exponent -1 and
    // "1400.0" rather than "1400". The last case runs downwards, so its step and unit are
    // negative.
    const std::vector<Case> cases = {
        {0.0, 10.0, 5.0, 1.0, 0, {"0", "5", "10"}},
        {1400.0, 1400.5, 0.2, 0.1, -1, {"1400.0", "1400.2", "1400.4"}},
        {10.0, 0.0, -5.0, -1.0, 0, {"10", "5", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.end));
        const AxisTicks ticks = heckbert_ticks(c.start, c.end, 100, 3, MajorTick::kNumber, dims);
        EXPECT_DOUBLE_EQ(ticks.step, c.step);
        EXPECT_DOUBLE_EQ(ticks.unit, c.unit);
        EXPECT_EQ(ticks.exponent, c.exponent);
        for (std::size_t j = 0; j < c.labels.size(); ++j) {
            EXPECT_EQ(ticks.major_tick(static_cast<std::int64_t>(j)).label(), c.labels[j]) << "tick " << j;
        }
        // Pixels count from the start value, also on the axis that runs from 10 down to 0.
        EXPECT_DOUBLE_EQ(ticks.to_pixel(c.start), 0.0);
        EXPECT_DOUBLE_EQ(ticks.to_pixel(c.end), 100.0);
    }
}

TEST_F(AxisTicksTest, DegenerateRequests) {
    // Fewer than two ticks still give a usable step.
    for (int count : {0, 1, -5}) {
        SCOPED_TRACE(count);
        // One tick has no gap to divide the range by, and a count of 0 or -5 makes no sense as a
        // divisor either. The step must still come out positive and finite, because a zero or
        // infinite step would spoil the tick positions built on it.
        const AxisTicks ticks = heckbert_ticks(0.0, 10.0, 100, count, MajorTick::kNumber, dims);
        EXPECT_GT(ticks.step, 0.0);
        EXPECT_TRUE(std::isfinite(ticks.step));
    }
    // EXPECT_THROW checks the type alone; the message matters here too. ADD_FAILURE is needed
    // because a call that throws nothing would otherwise pass unnoticed.
    try {
        heckbert_ticks(3.0, 3.0, 100, 3, MajorTick::kNumber, dims);
        ADD_FAILURE() << "an empty range was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Developer error: start == end");
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Values that are not finite raise a different type from the empty range: invalid_argument
    // derives from logic_error, so a handler for runtime_error does not catch it.
    EXPECT_THROW(heckbert_ticks(nan, 1.0, 100, 3, MajorTick::kNumber, dims), std::invalid_argument);
    EXPECT_THROW(heckbert_ticks(0.0, inf, 100, 3, MajorTick::kNumber, dims), std::invalid_argument);
}

TEST_F(AxisTicksTest, NumberLabels) {
    struct Case {
        double value;
        std::int64_t exponent;
        std::string label;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A negative exponent sets the number of decimals, so -2 gives "-1.25". A positive one adds
    // none and drops no digits: 1500 with exponent 2 stays "1500". Zero is written "0" whatever
    // the exponent, not "0.000".
    const std::vector<Case> cases = {
        {std::numeric_limits<double>::quiet_NaN(), 0, "NaN"},
        {inf, 0, "+inf"},
        {-inf, 0, "-inf"},
        {0.0, -3, "0"},
        {-1.25, -2, "-1.25"},
        {1500.0, 2, "1500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A step of 0 leaves the value as given.
        EXPECT_EQ(MajorTick(c.value, 0.0, c.exponent, MajorTick::kNumber, "").label(), c.label);
    }
    EXPECT_EQ(MajorTick(1.0, 1.0, 0, 7, "").label(), "") << "unknown kinds have no label";
    // The value snaps to the nearest multiple of the step: 7.4 / 5 = 1.48 goes to 1 and gives 5,
    // 7.5 / 5 = 1.5 goes to 2 and gives 10.
    EXPECT_DOUBLE_EQ(MajorTick(7.4, 5.0, 0, MajorTick::kNumber, "").value, 5.0);
    EXPECT_DOUBLE_EQ(MajorTick(7.5, 5.0, 0, MajorTick::kNumber, "").value, 10.0);
}

TEST_F(AxisTicksTest, TimePatternsFollowTheRange) {
    // 2024-03-10 23:59:58 UTC
    const double t = 1710115198.0;
    struct Case {
        double start;
        double end;
        std::string pattern;
    };
    // The pattern starts at the largest calendar field that differs between the two ends. From
    // 23:59:48 to 23:59:51 only the seconds change; 23:58:48 to 23:59:53 needs the minutes, and
    // 22:58:18 to 23:59:53 the hours. Without the larger field, labels on both sides of the change
    // would be ambiguous.
    const std::vector<Case> cases = {
        {t - 10.0, t - 7.0, "{:%S}.{:03d}"},
        {t - 70.0, t - 5.0, "{:%M:%S}.{:03d}"},
        {t - 3700.0, t - 5.0, "{:%H:%M:%S}.{:03d}"},
        {t, t + 5.0, "{:%m-%d %H:%M:%S}.{:03d}"},  // crosses midnight
        {1704067200.0 - 5.0, 1704067200.0 + 5.0, "{:%Y-%m-%d %H:%M:%S}.{:03d}"},  // new year 2024
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(heckbert_ticks(c.start, c.end, 400, 3, MajorTick::kTime, dims).pattern, c.pattern);
    }
    EXPECT_EQ(MajorTick(t + 0.2505, 0.0, -3, MajorTick::kTime, "{:%H:%M:%S}.{:03d}").label(), "23:59:58.250");
    EXPECT_EQ(MajorTick(t, 0.0, 0, MajorTick::kTime, "{:%Y-%m-%d %H:%M:%S}.{:03d}").label(),
              "2024-03-10 23:59:58.000");
    // Beyond any calendar: shown in seconds instead of failing.
    EXPECT_EQ(MajorTick(1.0e300, 0.0, 0, MajorTick::kTime, "{:%S}.{:03d}").label(), fmt::format("{:.3f}", 1.0e300));
}

TEST_F(AxisTicksTest, FittingsKeepLabelsApart) {
    // (100 / 13) / 2 = 3 ticks on a 100-pixel vertical axis.
    EXPECT_DOUBLE_EQ(fit_vertical_ticks(0.0, 10.0, 100, MajorTick::kNumber, dims).step,
                     heckbert_ticks(0.0, 10.0, 100, 3, MajorTick::kNumber, dims).step);
    // The shortest lengths leave no room for a label, yet both fit functions must still return.
    // Label spacing is checked from 200 pixels up only.
    for (std::uint64_t length : {1u, 20u, 60u, 200u, 1200u}) {
        SCOPED_TRACE(length);
        const AxisTicks ticks = fit_horizontal_ticks(1400.0, 1420.0, length, MajorTick::kNumber, dims);
        EXPECT_GT(ticks.step, 0.0);
        if (length >= 200) {
            // Neighbouring labels do not overlap.
            const double spacing = static_cast<double>(length) * ticks.step / 20.0;
            EXPECT_GT(spacing, dims->text_size(ticks.major_tick(1).label()).width);
        }
        EXPECT_NO_THROW(fit_vertical_ticks(1400.0, 1420.0, length, MajorTick::kNumber, dims));
    }
}

TEST_F(AxisTicksTest, DrawersHandleEveryImage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        cv::Size size;
        PortalBounds bounds;
    };
    const std::vector<Case> cases = {
        {"1x1", {1, 1}, PortalBounds(0.0, 100.0, 1.0e9, 1.4e9, -10.0, 10.0)},
        {"zero ranges", {200, 100}, PortalBounds(5.0, 5.0, 1.0e9, 1.0e9, 3.0, 3.0)},
        {"nan", {200, 100}, PortalBounds(nan, 1.0, nan, 1.0e9, nan, 1.0)},
        {"inf", {200, 100}, PortalBounds(0.0, inf, -inf, 1.0e9, 0.0, inf)},
        {"empty image", {0, 0}, PortalBounds(0.0, 100.0, 1.0e9, 1.4e9, -10.0, 10.0)},
    };
    for (const auto& c : cases) {
        for (int direction = 0; direction < 8; ++direction) {
            SCOPED_TRACE(std::string(c.name) + " direction " + std::to_string(direction));
            cv::Mat image = cv::Mat::zeros(c.size, CV_8UC4);
            // The time limit covers both drawers together. It catches a tick loop that does end,
            // but only after a huge number of rounds, as a zero or infinite range could cause;
            // EXPECT_NO_THROW alone would let that pass.
            const auto started = std::chrono::steady_clock::now();
            EXPECT_NO_THROW(draw_spec_axes(direction, c.bounds, image, dims));
            EXPECT_NO_THROW(draw_psd_axes(direction, c.bounds, image, dims));
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        }
    }
}

TEST_F(AxisTicksTest, SpectrogramAxesLabelTheBottomAndLeftEdges) {
    cv::Mat image = cv::Mat::zeros(300, 400, CV_8UC4);
    draw_spec_axes(0, PortalBounds(1710115100.0, 1710115198.0, 1.40e9, 1.42e9, -10.0, 10.0), image, dims);
    std::vector<cv::Mat> channels;
    cv::split(image, channels);
    // The text colour has alpha 255 on a fully transparent image, so a non-zero alpha marks what
    // was drawn, soft glyph edges included. The 0.005 below asks for more than 60 of the 12000
    // pixels in the bottom strip and more than 90 of the 18000 in the left one.
    const cv::Mat drawn = channels[3] > 0;
    const double bottom = cv::countNonZero(drawn(cv::Rect(0, 270, 400, 30))) / (400.0 * 30.0);
    const double left = cv::countNonZero(drawn(cv::Rect(0, 0, 60, 300))) / (60.0 * 300.0);
    const double middle = cv::countNonZero(drawn(cv::Rect(150, 100, 100, 100)));
    EXPECT_GT(bottom, 0.005);
    EXPECT_GT(left, 0.005);
    EXPECT_EQ(middle, 0) << "nothing is drawn away from the edges";
}

// The labels of the major ticks that lie on the axis, in pixel order.
std::vector<std::string> labels_on_axis(const AxisTicks& ticks) {
    std::vector<std::string> labels;
    // Starts one tick early in case the tick before number 0 still lies on the axis, and skips it
    // if its pixel is negative. Stopping at the first tick past the end relies on pixels growing
    // with j; the cap of 50 ends the loop should they not.
    for (std::int64_t j = -1; j <= 50; ++j) {
        const MajorTick tick = ticks.major_tick(j);
        const double x = ticks.to_pixel(tick.value);
        if (x > static_cast<double>(ticks.length)) break;
        if (x >= 0.0) labels.push_back(tick.label());
    }
    return labels;
}

TEST_F(AxisTicksTest, LabelsStayDistinctAndOrderedAtEveryZoom) {
    // 2023-02-25 12:00:00 UTC plus an odd offset, so that no range starts on a round value.
    const double t = 1677326400.0012345;
    const double mhz = 1500.0000123;
    struct Case {
        const char* name;
        double start;
        double end;
        std::int32_t kind;
    };
    // Near 1.7e9 seconds neighbouring doubles lie about 0.24 microseconds apart, so the 10 us
    // range holds only some 40 distinct values. Rounding in the ticks shows up there first, as
    // repeated or swapped labels.
    const std::vector<Case> cases = {
        {"4 s", t, t + 4.0, MajorTick::kTime},
        {"300 ms", t, t + 0.3, MajorTick::kTime},
        {"21.8 ms", t, t + 0.0218, MajorTick::kTime},
        {"7 ms", t + 0.005, t + 0.012, MajorTick::kTime},
        {"1 ms", t, t + 0.001, MajorTick::kTime},
        {"100 us", t, t + 1.0e-4, MajorTick::kTime},
        {"10 us", t, t + 1.0e-5, MajorTick::kTime},
        {"across a minute", t + 55.0, t + 65.0, MajorTick::kTime},
        {"1 Hz", mhz, mhz + 1.0e-6, MajorTick::kNumber},
        {"1 kHz", mhz, mhz + 1.0e-3, MajorTick::kNumber},
        {"9 MHz", mhz - 4.5, mhz + 4.5, MajorTick::kNumber},
        {"48 MHz", 1476.0, 1524.0, MajorTick::kNumber},
        {"1 GHz", 9500.0, 10500.0, MajorTick::kNumber},
        {"power", -100.0, 92.75, MajorTick::kNumber},
    };
    for (const Case& c : cases) {
        for (const bool vertical : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (vertical ? " vertical" : " horizontal"));
            const AxisTicks ticks = vertical ? fit_vertical_ticks(c.start, c.end, 341, c.kind, dims)
                                             : fit_horizontal_ticks(c.start, c.end, 560, c.kind, dims);
            const std::vector<std::string> labels = labels_on_axis(ticks);
            // With fewer than two labels the loop below would compare nothing and the case would
            // pass empty.
            ASSERT_GE(labels.size(), 2u);
            for (std::size_t i = 1; i < labels.size(); ++i) {
                if (c.kind == MajorTick::kTime) {
                    // One zero-padded pattern per axis: text order is time order.
                    EXPECT_LT(labels[i - 1], labels[i]) << "labels " << i - 1 << " and " << i;
                } else {
                    // Numbers are not padded, so they are compared by value: as text, "9500" would
                    // sort after "10000".
                    EXPECT_LT(std::stod(labels[i - 1]), std::stod(labels[i])) << labels[i - 1] << " " << labels[i];
                }
            }
        }
    }
}

TEST_F(AxisTicksTest, TimeLabelsCountWholeUnitsOfTheStep) {
    const double t = 1677326400.0;  // 12:00:00 UTC
    struct Case {
        double start;
        double end;
        std::int32_t count;
        std::vector<std::string> labels;  // major ticks 0, 1, 2, ...
    };
    // The digits after the point follow the step. 0.01 / 10 gaps is 0.001, three digits; 0.0005 /
    // 5 is 0.0001, four; 15 us / 2 = 7.5 us becomes 10 us, five; 3 us / 2 = 1.5 us becomes 2 us,
    // six. Ticks are asked for by index, so the last ones may lie past the end, as 00.25002 does.
    const std::vector<Case> cases = {
        // Millisecond steps land on a rounding error below the unit (0.0029999998).
        {t, t + 0.01, 11, {"00.000", "00.001", "00.002", "00.003", "00.004", "00.005", "00.006", "00.007"}},
        {t + 0.009, t + 0.0095, 6, {"00.0090", "00.0091", "00.0092", "00.0093", "00.0094", "00.0095"}},
        {t + 0.25, t + 0.250015, 3, {"00.25000", "00.25001", "00.25002"}},
        {t + 0.25, t + 0.250003, 3, {"00.250000", "00.250002", "00.250004"}},
    };
    for (const Case& c : cases) {
        const AxisTicks ticks = heckbert_ticks(c.start, c.end, 400, c.count, MajorTick::kTime, dims);
        for (std::size_t j = 0; j < c.labels.size(); ++j) {
            EXPECT_EQ(ticks.major_tick(static_cast<std::int64_t>(j)).label(), c.labels[j]) << "tick " << j;
        }
    }
}

// Gaps between neighbouring boxes along one edge: along x for the bottom, y for the left.
std::vector<int> gaps_between(std::vector<cv::Rect> boxes, bool along_x) {
    const auto from = [&](const cv::Rect& r) { return along_x ? r.x : r.y; };
    const auto to = [&](const cv::Rect& r) { return along_x ? r.x + r.width : r.y + r.height; };
    // Boxes may arrive in any order, so the copy is sorted by leading edge first. A box from 10 to
    // 30 followed by one at 45 gives a gap of 15; overlapping boxes give a negative gap. Fewer
    // than two boxes give no gaps at all.
    std::sort(boxes.begin(), boxes.end(), [&](const cv::Rect& a, const cv::Rect& b) { return from(a) < from(b); });
    std::vector<int> gaps;
    for (std::size_t i = 1; i < boxes.size(); ++i) gaps.push_back(from(boxes[i]) - to(boxes[i - 1]));
    return gaps;
}

TEST_F(AxisTicksTest, LabelsStayWholeInsideApartAndOffTheOtherAxis) {
    const double t = 1677326400.0;
    const double new_year = 1704067200.0;  // 2024-01-01 00:00:00 UTC
    struct Case {
        const char* name;
        cv::Size size;
        PortalBounds bounds;
        // Lower limits that must hold in all eight directions and for both drawers. They keep the
        // box checks from passing on an image without labels; 0 stands where an edge may be too
        // short for one.
        std::size_t fewest_bottom;
        std::size_t fewest_left;
    };
    const std::vector<Case> cases = {
        {"whole demo", {560, 341}, PortalBounds(t, t + 0.0218451, 1476.0e6, 1524.0e6, -100.0, 92.75), 4, 4},
        {"zoomed", {560, 341}, PortalBounds(t + 0.0051, t + 0.0068, 1490.1e6, 1492.3e6, -87.5, 12.0), 4, 4},
        // Ticks on both ends of both axes.
        {"ticks at the edges", {600, 300}, PortalBounds(t, t + 6.0, 1494.0e6, 1506.0e6, 0.0, 80.0), 4, 3},
        // The label at the corner gives way to the left edge's ticks.
        {"small", {240, 120}, PortalBounds(t, t + 3.7, 1420.0e6, 1420.4e6, -3.0, 3.0), 1, 1},
        {"narrow", {70, 300}, PortalBounds(t, t + 6.0, 1494.0e6, 1506.0e6, 0.0, 80.0), 0, 3},
        {"short", {400, 40}, PortalBounds(t, t + 6.0, 1494.0e6, 1506.0e6, 0.0, 80.0), 2, 0},
        {"long time labels", {200, 200}, PortalBounds(new_year - 2.0, new_year + 2.0, 1494.0e6, 1506.0e6, 0.0, 80.0),
         0, 2},
    };
    // Labels begin beyond the major ticks and a margin, measured from their own edge. The bottom
    // band adds the height of a label to that, and left labels must end above it so that the two
    // axes never meet in the corner.
    const int beside_ticks = dims->majorTickLength + dims->labelMargin;
    const int bottom_band = beside_ticks + axis_label_height(*dims);
    for (const Case& c : cases) {
        for (int direction = 0; direction < 8; ++direction) {
            for (const bool psd : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (psd ? " psd" : " spectrogram") + " direction " +
                             std::to_string(direction));
                cv::Mat image = cv::Mat::zeros(c.size, CV_8UC4);
                AxisLabelBoxes boxes;
                if (psd) {
                    draw_psd_axes(direction, c.bounds, image, dims, &boxes);
                } else {
                    draw_spec_axes(direction, c.bounds, image, dims, &boxes);
                }
                EXPECT_GE(boxes.bottom.size(), c.fewest_bottom);
                EXPECT_GE(boxes.left.size(), c.fewest_left);
                const cv::Rect picture(0, 0, image.cols, image.rows);
                for (const cv::Rect& box : boxes.bottom) {
                    // The intersection equals the box only if the box lies wholly inside the
                    // picture, so a label cut off at a border fails.
                    EXPECT_EQ(box & picture, box) << "bottom label " << box << " leaves the picture";
                    EXPECT_GE(box.x, beside_ticks) << "bottom label " << box << " lies on the left edge's ticks";
                    EXPECT_EQ(box.y + box.height, image.rows - beside_ticks) << box;
                }
                for (const cv::Rect& box : boxes.left) {
                    EXPECT_EQ(box & picture, box) << "left label " << box << " leaves the picture";
                    EXPECT_EQ(box.x, beside_ticks) << box;
                    EXPECT_LE(box.y + box.height, image.rows - bottom_band)
                        << "left label " << box << " lies in the bottom band of ticks and labels";
                }
                // Labels side by side keep the width of "00" apart, stacked ones half a line.
                for (const int gap : gaps_between(boxes.bottom, true)) EXPECT_GE(gap, dims->text_size("00").width);
                for (const int gap : gaps_between(boxes.left, false)) EXPECT_GE(gap, dims->fontHeight / 2);
            }
        }
    }
}

}  // namespace
}  // namespace telmora
