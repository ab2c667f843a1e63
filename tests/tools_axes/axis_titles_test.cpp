/*
 * Checks the wording of axis titles and their placement on a picture. The first two tests compare
 * title text for given time spans and directions, without drawing. The fixture tests draw the axes
 * first, which fills the tick label boxes, and hand those boxes to the title drawing, so the
 * titles can be checked against the labels they must avoid. The last test compares the layer's own
 * output with axes drawn directly, with titles switched on and then off.
 */
#include "client/overlays/axis_titles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "client/overlays/axes_layer.h"
#include "common/config.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"

namespace telmora {
namespace {

// 2023-02-25 12:00:00 UTC.
constexpr double kNoon = 1677326400.0;

// The title carries the part of the date and time that both ends share. 12:01:02.5 to 12:01:04
// share the minute, so it names 12:01:00; 12:00:10 to 12:16:40 share just the hour, so it names
// 12:00:00. Sixty days before the base time falls in December 2022, so not even the year is common
// and the title is plain UTC.
TEST(TimeAxisTitle, SaysWhatTheLabelsCountAndFromWhen) {
    const struct {
        const char* name;
        double start;
        double end;
        const char* title;
    } cases[] = {
        {"within a minute: seconds from the minute", kNoon + 62.5, kNoon + 64.0,
         "Time (s from 2023-02-25 12:01:00 UTC)"},
        {"descending the same", kNoon + 64.0, kNoon + 62.5, "Time (s from 2023-02-25 12:01:00 UTC)"},
        {"within an hour: minutes and seconds from the hour", kNoon + 10.0, kNoon + 1000.0,
         "Time (min:s from 2023-02-25 12:00:00 UTC)"},
        {"within a day: the clock, with the date", kNoon - 7200.0, kNoon + 60.0, "Time (UTC, 2023-02-25)"},
        {"within a year: the clock and day, with the year", kNoon, kNoon + 5 * 86400.0, "Time (UTC, 2023)"},
        {"across years: everything in the labels", kNoon - 60 * 86400.0, kNoon, "Time (UTC)"},
    };
    for (const auto& c : cases) EXPECT_EQ(time_axis_title(c.start, c.end), c.title) << c.name;
}

TEST(AxisTitlesOfViews, FollowTheTimeDirection) {
    // Four seconds inside one minute, so the expected time title counts seconds from 12:00:00. In
    // the table, power takes the place of time on the psd, whichever axis that is.
    const PortalBounds bounds(kNoon, kNoon + 4.0, 1.4e9, 1.404e9, 0.0, 80.0);
    const std::string time = "Time (s from 2023-02-25 12:00:00 UTC)";
    const struct {
        std::int32_t direction;
        AxisTitles spec;
        AxisTitles psd;
    } cases[] = {
        {0, {kFrequencyTitle, time}, {kFrequencyTitle, kPowerTitle}},
        {1, {time, kFrequencyTitle}, {kPowerTitle, kFrequencyTitle}},
        {6, {kFrequencyTitle, time}, {kFrequencyTitle, kPowerTitle}},
        {7, {time, kFrequencyTitle}, {kPowerTitle, kFrequencyTitle}},
    };
    for (const auto& c : cases) {
        const AxisTitles spec = spec_axis_titles(c.direction, bounds);
        EXPECT_EQ(spec.bottom, c.spec.bottom) << c.direction;
        EXPECT_EQ(spec.left, c.spec.left) << c.direction;
        const AxisTitles psd = psd_axis_titles(c.direction);
        EXPECT_EQ(psd.bottom, c.psd.bottom) << c.direction;
        EXPECT_EQ(psd.left, c.psd.left) << c.direction;
    }
    // An axis without a range to show has no title.
    EXPECT_EQ(spec_axis_titles(0, PortalBounds(kNoon, kNoon, 1.4e9, 1.404e9, 0.0, 1.0)).left, "");
}

// Font files are written before the layer reloads, and the reload comes before the tick dimensions
// are asked for. Both asserts are fatal, so a failed setup skips the test body, which dereferences
// those dimensions.
class AxisTitleDrawing : public testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        ASSERT_TRUE(write_font_files(share_.path()));
        layer_.reload_config("ignored.yaml");
        ASSERT_TRUE(layer_.tick_dimens());
    }

    // Declared before the layer, so it is constructed first and destroyed last.
    test::TestShare share_;
    AxesLayer layer_;
};

// Looks for any non-zero alpha in the box, which means something was painted if the image began
// all zero. The image needs four channels, and the box must lie within it, since OpenCV rejects a
// region that reaches outside.
bool drawn_inside(const cv::Mat& image, const cv::Rect& box) {
    std::vector<cv::Mat> channels;
    cv::split(image(box), channels);
    return cv::countNonZero(channels[3]) > 0;
}

// Titles stand beyond the tick labels, whole, clear of every label, in every orientation and
// in pictures from roomy to cramped; a cramped picture reads its long time title level at the
// top instead of upwards.
TEST_F(AxisTitleDrawing, TitlesStandBeyondTheLabelsAndClearOfThem) {
    const PortalBounds bounds(kNoon + 20.0, kNoon + 24.0, 1.4e9, 1.404e9, 0.0, 88.0);
    const struct {
        const char* name;
        cv::Size size;
        std::int32_t direction;
        bool spec;
        bool left_turned;  // reads upwards (taller than wide)
    } cases[] = {
        {"stacked spectrogram", {1264, 560}, 0, true, true},
        {"stacked spectrogram, low", {1264, 300}, 0, true, false},
        {"stacked psd", {1264, 345}, 0, false, true},
        {"side by side spectrogram", {624, 690}, 1, true, true},
        {"side by side psd", {632, 690}, 1, false, true},
    };
    const auto dims = layer_.tick_dimens();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat image = cv::Mat::zeros(c.size, CV_8UC4);
        AxisLabelBoxes labels;
        AxisTitles titles;
        if (c.spec) {
            draw_spec_axes(c.direction, bounds, image, dims, &labels);
            titles = spec_axis_titles(c.direction, bounds);
        } else {
            draw_psd_axes(c.direction, bounds, image, dims, &labels);
            titles = psd_axis_titles(c.direction);
        }
        // Without labels the overlap loops below would pass with nothing compared.
        ASSERT_FALSE(labels.bottom.empty());
        ASSERT_FALSE(labels.left.empty());
        const AxisTitleBoxes drawn = draw_axis_titles(image, titles, labels, *dims);
        const cv::Rect picture(0, 0, image.cols, image.rows);
        for (const cv::Rect& box : {drawn.bottom, drawn.left}) {
            ASSERT_FALSE(box.empty());
            // The intersection equals the box only when no part of it is cut off: a box at x = -3
            // would come back starting at 0 and narrower.
            EXPECT_EQ(box & picture, box);
            EXPECT_TRUE(drawn_inside(image, box));
            for (const auto* edge : {&labels.bottom, &labels.left}) {
                for (const cv::Rect& label : *edge) EXPECT_EQ((box & label).area(), 0) << "a title on a label";
            }
        }
        EXPECT_EQ((drawn.bottom & drawn.left).area(), 0);
        // Rows count downwards, so the smallest y is the top of the highest label, and the title's
        // lower edge may touch it but not pass it.
        int bottom_labels_top = image.rows;
        for (const cv::Rect& label : labels.bottom) bottom_labels_top = std::min(bottom_labels_top, label.y);
        EXPECT_LE(drawn.bottom.y + drawn.bottom.height, bottom_labels_top) << "the bottom title stands above";
        int left_labels_end = 0;
        for (const cv::Rect& label : labels.left) left_labels_end = std::max(left_labels_end, label.x + label.width);
        EXPECT_GE(drawn.left.x, left_labels_end) << "the left title stands right of the labels";
        EXPECT_EQ(drawn.left.height > drawn.left.width, c.left_turned);
    }
}

TEST_F(AxisTitleDrawing, LayerDrawsTitlesUnlessTurnedOff) {
    const PortalBounds bounds(kNoon + 20.0, kNoon + 24.0, 1.4e9, 1.404e9, 0.0, 88.0);
    // Each call starts from a cleared canvas, so the pixels of one setting can't leak into the
    // next comparison.
    const auto draw = [&](bool spec) {
        cv::Mat canvas = cv::Mat::zeros(500, 900, CV_8UC4);
        if (spec) {
            layer_.draw_spec(0, bounds, nullptr, canvas, nullptr);
        } else {
            layer_.draw_psd(0, bounds, nullptr, canvas, nullptr);
        }
        return canvas;
    };
    for (const bool spec : {true, false}) {
        SCOPED_TRACE(spec ? "spectrogram" : "psd");
        cv::Mat bare = cv::Mat::zeros(500, 900, CV_8UC4);
        AxisLabelBoxes labels;
        if (spec) {
            draw_spec_axes(0, bounds, bare, layer_.tick_dimens(), &labels);
        } else {
            draw_psd_axes(0, bounds, bare, layer_.tick_dimens(), &labels);
        }
        layer_.set_titles_shown(true);
        const cv::Mat titled = draw(spec);
        // countNonZero takes a single channel, so reshape(1) lays the four channels out as plain
        // bytes. Titles add painted bytes to the same axes, hence the larger count.
        EXPECT_GT(cv::countNonZero(titled.reshape(1)), cv::countNonZero(bare.reshape(1)));
        layer_.set_titles_shown(false);
        const cv::Mat plain = draw(spec);
        // The comparison gives a mask of differing bytes; zero of them means the two pictures
        // match exactly, not just in how much is painted.
        EXPECT_EQ(cv::countNonZero(plain.reshape(1) != bare.reshape(1)), 0) << "the bare axes alone";
    }
}

}  // namespace
}  // namespace telmora
