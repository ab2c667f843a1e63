#include "client/portal/psd_range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "client/portal/colormap_lut.h"
#include "client/portal/display_render.h"

namespace telmora {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

cv::Mat row(std::initializer_list<float> values) {
    cv::Mat m(1, static_cast<int>(values.size()), CV_32FC1);
    int i = 0;
    for (const float v : values) m.at<float>(0, i++) = v;
    return m;
}

TEST(FitPsdRange, SpansTheDataWithAMarginAndAtLeastOneDecibel) {
    const struct {
        const char* name;
        cv::Mat lowest;
        cv::Mat highest;
        bool found;
        double low;
        double high;
    } cases[] = {
        {"noise and a carrier", row({10, 11, 9.5f}), row({12, 80, 12}), true, 9.5 - 3.525, 80 + 3.525},
        {"frequencies without data are skipped", row({kInf, 10, kNaN}), row({-kInf, 30, kNaN}), true, 9.0, 31.0},
        {"flat data", row({5, 5}), row({5, 5}), true, 4.5, 5.5},
        {"no data at all", row({kInf}), row({-kInf}), false, 0, 0},
    };
    for (const auto& c : cases) {
        const auto range = fit_psd_range(c.lowest, c.highest);
        ASSERT_EQ(range.has_value(), c.found) << c.name;
        if (!range) continue;
        EXPECT_NEAR(range->low, c.low, 1e-5) << c.name;
        EXPECT_NEAR(range->high, c.high, 1e-5) << c.name;
    }
}

TEST(PsdColourLevels, ColourAPowerAsTheSpectrogramDoes) {
    const cv::Mat same = psd_colour_levels({0, 10}, {0, 10});
    for (int level : {0, 1, 128, 254, 255}) EXPECT_EQ(same.at<std::uint8_t>(0, level), level);
    // A PSD axis from 0 to 80 dB under a colour range of 20 to 40 dB: level L is L / 255 x 80 dB.
    const cv::Mat wide = psd_colour_levels({0, 80}, {20, 40});
    const struct {
        int level;
        int colour;
    } powers[] = {{0, 0}, {63, 0}, {64, 1}, {96, 129}, {127, 253}, {128, 255}, {255, 255}};
    for (const auto& p : powers) EXPECT_EQ(wide.at<std::uint8_t>(0, p.level), p.colour) << p.level;
}

// A view of noise about 10 dB with a carrier at 80 dB in one frequency column, coloured
// over 0 to 40 dB; a few pixels without data hold 200 dB, which nothing may show.
std::shared_ptr<DisplayArea> carrier_area(std::int32_t direction, bool follows_colour_range) {
    const bool vertical = TimeDirection::is_vertical(direction);
    const cv::Size view = vertical ? cv::Size(64, 32) : cv::Size(32, 64);  // frequency across, time down (vertical)
    const cv::Size psd = vertical ? cv::Size(64, 101) : cv::Size(101, 64);
    auto area = std::make_shared<DisplayArea>(view, psd);
    area->time_direction = direction;
    area->bounds = PortalBounds(0, 1, 0, 1, 0, 40);
    area->spectrum.create(view, CV_32FC1);
    cv::randu(area->spectrum, cv::Scalar(9.0), cv::Scalar(11.0));
    area->mask = cv::Mat(view, CV_8UC1, cv::Scalar(255));
    for (int t = 0; t < 32; ++t) {
        const cv::Point carrier = vertical ? cv::Point(30, t) : cv::Point(t, 30);
        area->spectrum.at<float>(carrier) = 80.0f;
    }
    for (int f = 40; f < 44; ++f) {
        const cv::Point hole = vertical ? cv::Point(f, 3) : cv::Point(3, f);
        area->spectrum.at<float>(hole) = 200.0f;
        area->mask.at<std::uint8_t>(hole) = 0;
    }
    area->psd_follows_colour_range = follows_colour_range;
    area->prepare_gradient(psd);
    area->redraw = true;
    area->recolour = true;
    return area;
}

// How far the carrier's peak stands from the PSD's top end (vertical) or right end
// (horizontal), in pixels: 0 when it is clipped flat at the edge.
int peak_room(const PortalImages& images, std::int32_t direction) {
    const int n = images.psd_first_profile.cols;
    const cv::Point peak = images.band_polygon[2 * n - 1 - 30];
    if (TimeDirection::is_vertical(direction)) return peak.y;
    return images.psd_band_mask.cols - 1 - peak.x;
}

TEST(RenderDisplayArea, PsdOfItsOwnRangeShowsAStrongCarriersPeak) {
    const struct {
        const char* name;
        std::int32_t direction;
        bool follows;
    } cases[] = {{"stacked", 0, false}, {"side by side", 1, false}, {"stacked, following", 0, true},
                 {"side by side, following", 1, true}};
    const cv::Mat lut = make_colormap_lut(21);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto area = carrier_area(c.direction, c.follows);
        PortalImages images;
        render_display_area(area, lut, images);
        ASSERT_EQ(images.band_polygon.size(), 2u * static_cast<std::size_t>(images.psd_first_profile.cols));
        ASSERT_EQ(images.psd_first_profile.cols, 64);
        // The spectrogram keeps its colour range either way.
        EXPECT_EQ(images.bounds.power_max, 40.0);
        EXPECT_FLOAT_EQ(images.clamped_spectrum.at<float>(TimeDirection::is_vertical(c.direction) ? cv::Point(30, 0)
                                                                                                   : cv::Point(0, 30)),
                        40.0f);
        if (c.follows) {
            EXPECT_EQ(images.psd_bounds.power_min, 0.0);
            EXPECT_EQ(images.psd_bounds.power_max, 40.0);
            EXPECT_EQ(peak_room(images, c.direction), 0) << "clipped flat at the colour range's Max";
            continue;
        }
        EXPECT_GT(images.psd_bounds.power_max, 80.0);
        EXPECT_LT(images.psd_bounds.power_max, 90.0);
        EXPECT_LT(images.psd_bounds.power_min, 9.0);
        EXPECT_GT(images.psd_bounds.power_min, 5.0);
        EXPECT_GT(peak_room(images, c.direction), 1) << "the peak stands inside the view";
        // The band is coloured as the spectrogram colours its powers: the carrier's top as
        // the colour range's Max, the noise floor low.
        const cv::Point top = images.band_polygon[2 * 64 - 1 - 30];
        EXPECT_EQ(images.psd_levels.at<std::uint8_t>(top + (TimeDirection::is_vertical(c.direction)
                                                                ? cv::Point(0, 2)
                                                                : cv::Point(-2, 0))),
                  255);
    }
}

TEST(RenderDisplayArea, PsdOfItsOwnRangeFollowsTheVisibleDataOnRedraw) {
    auto area = carrier_area(0, false);
    PortalImages images;
    const cv::Mat lut = make_colormap_lut(21);
    render_display_area(area, lut, images);
    const double first_max = images.psd_bounds.power_max;
    // No redraw: the range stays, also with other bounds.
    area->bounds.power_max = 30.0;
    render_display_area(area, lut, images);
    EXPECT_EQ(images.psd_bounds.power_max, first_max);
    EXPECT_EQ(images.psd_bounds.power_min, images.psd_bounds.power_min);
    // The carrier gone and redrawn: the range closes in on the noise.
    for (int t = 0; t < 32; ++t) area->spectrum.at<float>(t, 30) = 10.0f;
    area->redraw = true;
    render_display_area(area, lut, images);
    EXPECT_LT(images.psd_bounds.power_max, 12.0);
}

}  // namespace
}  // namespace telmora
