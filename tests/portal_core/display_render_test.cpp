/*
 * Checks how power values in dB become pictures. render_display_area scales the spectrum to 8-bit
 * levels, looks them up in a 256-entry colour table and writes RGBA with the tile mask as alpha;
 * the area's redraw and recolour flags decide how much is done again, and both are cleared.
 * compute_psd and draw_psd_plot are also run alone: the profiles that one writes into PortalImages
 * are the input of the other. Further tests cover the warp from plane to view pixels, the slider's
 * time text and the thread rule for texture uploads.
 */
#include "client/portal/display_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "client/portal/affine_warp.h"
#include "client/portal/colormap_lut.h"
#include "client/portal/portal_sliders.h"
#include "client/portal/texture_upload.h"

namespace telmora {
namespace {

cv::Vec3b lut_colour(const cv::Mat& lut, int level) { return lut.at<cv::Vec3b>(level, 0); }

cv::Vec4b pixel(const cv::Mat& picture, int row, int col) { return picture.at<cv::Vec4b>(row, col); }

// A vertical view of 2 rows (time) x 4 columns (frequency) over the power range [0, 10] dB.
std::shared_ptr<DisplayArea> small_area(std::int32_t time_direction = 0) {
    auto area = std::make_shared<DisplayArea>(cv::Size(4, 2), cv::Size(4, 20));
    area->time_direction = time_direction;
    area->bounds = PortalBounds(0, 1, 0, 1, 0, 10);
    // Against bounds of 0..10 dB, 15 lies above the range and -3 below it, so both clamps are
    // exercised; 0 sits exactly on the minimum.
    area->spectrum = (cv::Mat_<float>(2, 4) << 0, 5, 10, 15,  //
                      -3, 2, 4, 6);
    area->mask = cv::Mat(2, 4, CV_8UC1, cv::Scalar(255));
    // The spectrum holds 6 dB here, inside the range, so a transparent pixel can only come from
    // the mask.
    area->mask.at<std::uint8_t>(1, 3) = 0;
    area->prepare_gradient(cv::Size(4, 20));
    area->redraw = true;
    area->recolour = true;
    return area;
}

TEST(ColormapLut, OutOfRangeNumbersFallBackToDeepGreen) {
    const cv::Mat deep_green = make_colormap_lut(21);
    ASSERT_EQ(deep_green.size(), cv::Size(1, 256));
    ASSERT_EQ(deep_green.type(), CV_8UC3);
    for (int number : {22, 100, -1}) {
        EXPECT_EQ(cv::norm(make_colormap_lut(number), deep_green, cv::NORM_INF), 0.0) << number;
    }
    EXPECT_NE(cv::norm(make_colormap_lut(2), deep_green, cv::NORM_INF), 0.0);
}

TEST(ColormapLut, IsInRgbOrder) {
    cv::Mat ramp(256, 1, CV_8UC1);
    for (int i = 0; i < 256; ++i) ramp.at<std::uint8_t>(i, 0) = static_cast<std::uint8_t>(i);
    cv::Mat bgr;
    cv::applyColorMap(ramp, bgr, cv::COLORMAP_JET);
    const cv::Mat lut = make_colormap_lut(cv::COLORMAP_JET);
    for (int level : {0, 100, 255}) {
        const cv::Vec3b b = bgr.at<cv::Vec3b>(level, 0);
        // OpenCV writes blue, green, red, so the reference is read backwards to compare with red,
        // green, blue.
        EXPECT_EQ(lut_colour(lut, level), cv::Vec3b(b[2], b[1], b[0])) << level;
    }
}

TEST(RenderDisplayArea, ClampsColoursAndTakesTheMaskAsAlpha) {
    auto area = small_area();
    const cv::Mat lut = make_colormap_lut(cv::COLORMAP_JET);
    PortalImages images;
    render_display_area(area, lut, images);

    EXPECT_FALSE(area->redraw);
    EXPECT_FALSE(area->recolour);
    ASSERT_EQ(images.spectrogram_output.type(), CV_8UC4);
    ASSERT_EQ(images.spectrogram_output.size(), cv::Size(4, 2));
    // At the minimum: in the floor mask and the lowest colour; above the maximum: the highest.
    EXPECT_EQ(images.floor_mask.at<std::uint8_t>(0, 0), 255);
    // -3 dB would scale to -76.5; it is clamped to level 0 and counts as floor, like the exact
    // minimum.
    EXPECT_EQ(images.floor_mask.at<std::uint8_t>(1, 0), 255);
    EXPECT_EQ(images.floor_mask.at<std::uint8_t>(0, 1), 0);
    const cv::Vec3b low = lut_colour(lut, 0);
    const cv::Vec3b high = lut_colour(lut, 255);
    EXPECT_EQ(pixel(images.spectrogram_output, 0, 0), cv::Vec4b(low[0], low[1], low[2], 255));
    EXPECT_EQ(pixel(images.spectrogram_output, 1, 0), cv::Vec4b(low[0], low[1], low[2], 255));
    EXPECT_EQ(pixel(images.spectrogram_output, 0, 3), cv::Vec4b(high[0], high[1], high[2], 255));
    EXPECT_EQ(images.spectrogram_levels.at<std::uint8_t>(0, 1), 128);  // 5 dB of 0..10, rounded
    EXPECT_EQ(pixel(images.spectrogram_output, 1, 3)[3], 0);          // no tile data there
    ASSERT_EQ(images.psd_output.type(), CV_8UC4);
    EXPECT_EQ(images.psd_output.size(), cv::Size(4, 20));
    EXPECT_EQ(pixel(images.psd_output, 19, 0)[3], 255);
}

TEST(RenderDisplayArea, RecolourAloneKeepsTheBand) {
    auto area = small_area();
    PortalImages images;
    render_display_area(area, make_colormap_lut(cv::COLORMAP_JET), images);
    // clone() copies the pixels. A plain Mat assignment would share them with images, and a later
    // render writing in place would change the reference too.
    const cv::Mat band = images.psd_band_mask.clone();
    const cv::Mat before = images.spectrogram_output.clone();

    area->recolour = true;
    area->spectrum.setTo(cv::Scalar(10.0f));  // ignored: redraw is clear
    render_display_area(area, make_colormap_lut(cv::COLORMAP_HOT), images);
    EXPECT_EQ(cv::norm(images.psd_band_mask, band, cv::NORM_INF), 0.0);
    EXPECT_NE(cv::norm(images.spectrogram_output, before, cv::NORM_INF), 0.0);
    // The new 10 dB would have given level 255 here, so 0 shows that the levels still stem from
    // the first render.
    EXPECT_EQ(images.spectrogram_levels.at<std::uint8_t>(0, 0), 0);
}

TEST(RenderDisplayArea, AnEmptyPowerRangeCountsAsOneDecibel) {
    auto area = small_area();
    // Scaling by a range of zero width would divide by zero, so it is taken as 0..1 dB: 0.5 dB
    // gives 127.5, stored as 128, and 2 dB is cut to 255.
    area->bounds.power_max = area->bounds.power_min;  // 0 .. 0
    area->spectrum = (cv::Mat_<float>(2, 4) << 0, 0.5f, 1, 2, -1, 0.25f, 0.75f, 1);
    PortalImages images;
    render_display_area(area, make_colormap_lut(2), images);
    EXPECT_EQ(images.spectrogram_levels.at<std::uint8_t>(0, 0), 0);
    EXPECT_EQ(images.spectrogram_levels.at<std::uint8_t>(0, 1), 128);
    EXPECT_EQ(images.spectrogram_levels.at<std::uint8_t>(0, 3), 255);
    EXPECT_GT(cv::countNonZero(images.psd_band_mask), 0);
}

// One compute_psd call with its expected profiles. The first profile is the minimum over time in
// each mode. The second is the maximum in mode 0, the slice where the time direction starts in
// mode 1, and the slice at the given fraction in mode 2.
struct PsdCase {
    const char* name;
    std::int32_t time_direction;
    int mode;
    double fraction;
    std::vector<float> first;
    std::vector<float> second;
};

class ComputePsd : public testing::TestWithParam<PsdCase> {};

std::vector<float> row_values(const cv::Mat& row) {
    std::vector<float> values;
    for (int i = 0; i < row.cols; ++i) values.push_back(row.at<float>(0, i));
    return values;
}

TEST_P(ComputePsd, ProfilesRunAlongFrequency) {
    const PsdCase& c = GetParam();
    // Vertical: 3 time rows x 2 frequency columns; horizontal: its transpose.
    cv::Mat spectrum = (cv::Mat_<float>(3, 2) << 1, 9, 5, 2, 3, 4);
    if (!TimeDirection::is_vertical(c.time_direction)) spectrum = spectrum.t();
    PortalImages images;
    // compute_psd takes no direction argument and finds it in images, so it must be set before the
    // call.
    images.time_direction = c.time_direction;
    compute_psd(spectrum, images, c.mode, c.fraction);
    ASSERT_EQ(images.psd_first_profile.rows, 1);
    EXPECT_EQ(row_values(images.psd_first_profile), c.first);
    EXPECT_EQ(row_values(images.psd_second_profile), c.second);
}

// The time slices are (1, 9), (5, 2) and (3, 4), so per frequency the minimum is (1, 2) and the
// maximum (5, 9). Directions 2 and 3 count time from the far end, which makes (3, 4) the first
// slice. Fraction 0.5 picks the middle slice, and 7.0 stops at the last one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComputePsd,
    testing::Values(PsdCase{"VerticalMaximum", 0, 0, 0.0, {1, 2}, {5, 9}},
                    PsdCase{"HorizontalMaximum", 1, 0, 0.0, {1, 2}, {5, 9}},
                    PsdCase{"FirstSliceAscending", 0, 1, 0.0, {1, 2}, {1, 9}},
                    PsdCase{"FirstSliceDescending", 2, 1, 0.0, {1, 2}, {3, 4}},
                    PsdCase{"HorizontalDescendingSlice", 3, 1, 0.0, {1, 2}, {3, 4}},
                    PsdCase{"FractionMiddle", 0, 2, 0.5, {1, 2}, {5, 2}},
                    PsdCase{"FractionBeyondTheEnd", 0, 2, 7.0, {1, 2}, {3, 4}},
                    PsdCase{"FractionDescending", 2, 2, 0.0, {1, 2}, {3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DrawPsdPlot, HorizontalBandLiesAlongY) {
    PortalImages images;
    images.time_direction = 1;
    images.bounds = PortalBounds(0, 1, 0, 1, 0, 10);
    // Power 0..10 dB spans columns 0..10, one column per dB. Two frequency values share 4 rows, so
    // the second starts at row 2.
    images.psd_first_profile = (cv::Mat_<float>(1, 2) << 0, 0);
    images.psd_second_profile = (cv::Mat_<float>(1, 2) << 10, 5);
    cv::Mat gradient(4, 11, CV_8UC1);  // 4 frequency rows, power along 11 columns
    for (int c = 0; c < 11; ++c) gradient.col(c).setTo(cv::Scalar(c * 20));
    draw_psd_plot(gradient, images);
    // The outline runs forward along the first profile and back along the second: 5 dB at row 2,
    // then 10 dB at row 0, which closes the loop.
    ASSERT_EQ(images.band_polygon.size(), 4u);
    EXPECT_EQ(images.band_polygon[0], cv::Point(0, 0));
    EXPECT_EQ(images.band_polygon[1], cv::Point(0, 2));
    EXPECT_EQ(images.band_polygon[2], cv::Point(5, 2));
    EXPECT_EQ(images.band_polygon[3], cv::Point(10, 0));
    EXPECT_EQ(images.psd_levels.at<std::uint8_t>(0, 10), 200);  // inside: the gradient
    EXPECT_EQ(images.psd_levels.at<std::uint8_t>(3, 10), 0);    // outside the band
}

TEST(AffineWarp, SameBoundsScaleAndKeepSmallKernel) {
    cv::Mat kernel;
    cv::Mat transform;
    calc_affine_warp({0, 10}, {100, 200}, cv::Size(50, 20), {0, 10}, {100, 200}, cv::Size(100, 80), 0, kernel,
                     transform);
    const cv::Mat expected = (cv::Mat_<double>(2, 3) << 2, 0, 0, 0, 4, 0);
    EXPECT_LT(cv::norm(transform, expected, cv::NORM_INF), 1e-9);
    EXPECT_EQ(kernel.size(), cv::Size(1, 1));
}

TEST(AffineWarp, KernelCountsPlanePixelsPerViewPixelUpToTen) {
    cv::Mat kernel;
    cv::Mat transform;
    // Time: 300 plane rows onto 100 view rows; frequency: 1000 plane columns onto 50 view columns.
    calc_affine_warp({0, 10}, {0, 1}, cv::Size(1000, 300), {0, 10}, {0, 1}, cv::Size(50, 100), 0, kernel, transform);
    // Rows: 300 / 100 = 3. Columns: 1000 / 50 = 20, cut to the limit of 10. All 3 * 10 cells are
    // set.
    EXPECT_EQ(kernel.rows, 3);
    EXPECT_EQ(kernel.cols, 10);
    EXPECT_EQ(cv::countNonZero(kernel), 30);
}

struct CornerCase {
    const char* name;
    std::int32_t time_direction;
    cv::Point2d plane_point;  // plane pixel of (frequency, time) shown at the view's top-left corner
};

class AffineWarpCorners : public testing::TestWithParam<CornerCase> {};

TEST_P(AffineWarpCorners, TopLeftShowsTheDirectionsStart) {
    const CornerCase& c = GetParam();
    cv::Mat kernel;
    cv::Mat transform;
    calc_affine_warp({0, 10}, {0, 100}, cv::Size(40, 20), {0, 10}, {0, 100}, cv::Size(30, 60), c.time_direction,
                     kernel, transform);
    // The trailing 1 makes the 2 x 3 matrix add its shift column; without it only the scaling
    // would be tested.
    const cv::Mat point = (cv::Mat_<double>(3, 1) << c.plane_point.x, c.plane_point.y, 1.0);
    const cv::Mat mapped = transform * point;
    EXPECT_NEAR(mapped.at<double>(0), 0.0, 1e-6);
    EXPECT_NEAR(mapped.at<double>(1), 0.0, 1e-6);
}

// Bit 1 lays time along x, 2 reverses time and 4 reverses frequency, so 7 sets all three. A
// reversed axis starts at 20 or 40, the outer edge of the plane, not at the last index, 19 or 39.
// Points stay in (frequency, time) order even where the view is transposed.
INSTANTIATE_TEST_SUITE_P(Cases, AffineWarpCorners,
                         testing::Values(CornerCase{"VerticalAscending", 0, {0, 0}},
                                         CornerCase{"HorizontalAscending", 1, {0, 0}},
                                         CornerCase{"TimeDescending", 2, {0, 20}},
                                         CornerCase{"FreqDescending", 4, {40, 0}},
                                         CornerCase{"BothDescendingHorizontal", 7, {40, 20}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SliderTime, ShowsUtcWithMilliseconds) {
    // The format stops at seconds; the function appends the milliseconds itself, so 0.25 s becomes
    // .250.
    EXPECT_EQ(slider_time_text(1700000000.25, "%H:%M:%S"), "22:13:20.250");
    EXPECT_EQ(slider_time_text(0.5, "%Y-%m-%d %H:%M:%S"), "1970-01-01 00:00:00.500");
}

TEST(MatToTexture, RefusesOtherThreads) {
    unsigned int texture = 0;
    const cv::Mat image(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    std::string error;
    // The exception must be caught inside the thread, since one that leaves a thread's function
    // ends the program through std::terminate. join() finishes before error is read, so the two
    // threads do not touch it at once.
    std::thread([&] {
        try {
            mat_to_texture(image, texture);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    }).join();
    EXPECT_EQ(error, "mat_to_texture must be called from the main thread");
    EXPECT_EQ(texture, 0u);
}

}  // namespace
}  // namespace telmora
