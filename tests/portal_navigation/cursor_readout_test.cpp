// The readings of the status line and the measuring box: values under the cursor, the
// digits a zoom resolves, and dt, df and drift of a dragged box.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <opencv2/core.hpp>

#include "client/portal/navigation/cursor_readout.h"
#include "client/portal/navigation/measure_box.h"
#include "client/portal/navigation/resolved_text.h"

namespace telmora {
namespace {

struct TextCase {
    const char* name;
    double value;
    double resolution;
    const char* hz;        // format_hz
    const char* resolved;  // format_frequency_resolved
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class FrequencyText : public testing::TestWithParam<TextCase> {};

TEST_P(FrequencyText, ShowsTheDigitsTheZoomResolves) {
    const TextCase& c = GetParam();
    EXPECT_EQ(format_hz(c.value, c.resolution), c.hz);
    EXPECT_EQ(format_frequency_resolved(c.value, c.resolution), c.resolved);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrequencyText,
    testing::Values(
        // A tag at 1499.85 MHz is not "1.500 GHz" once a pixel spans a kilohertz.
        TextCase{"kilohertz_pixels", 1499.85e6, 1000.0, "1 499 850 000 Hz", "1.499850 GHz"},
        TextCase{"rounded_to_the_pixel", 1420405751.768, 2025.0, "1 420 406 000 Hz", "1.420406 GHz"},
        TextCase{"sub_hertz_pixels", 1420405751.768, 0.05, "1 420 405 751.77 Hz", "1.42040575177 GHz"},
        // Never fewer decimals than the usual three.
        TextCase{"coarse_pixels", 1500.0e6, 2.0e6, "1 500 000 000 Hz", "1.500 GHz"},
        TextCase{"megahertz", 2.5e6, 10.0, "2 500 000 Hz", "2.50000 MHz"},
        TextCase{"negative_offset", -1234.6, 1.0, "-1 235 Hz", "-1.235 kHz"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(TimeText, DigitsFollowTheSecondsPerPixel) {
    EXPECT_EQ(format_utc_resolved(1677326403.25, 0.01), "2023-02-25 12:00:03.25 UTC");
    EXPECT_EQ(format_utc_resolved(1677326403.25, 2.0), "2023-02-25 12:00:03 UTC");
    // A fraction that rounds up carries into the seconds.
    EXPECT_EQ(format_utc_resolved(1677326403.996, 0.01), "2023-02-25 12:00:04.00 UTC");
    EXPECT_EQ(format_seconds(3.25, 0.01), "3.25 s");
    EXPECT_EQ(format_significant(798207.4, 4), "798207");
    EXPECT_EQ(format_significant(0.0012346, 4), "0.001235");
}

// A 4 x 2 view (vertical, ascending) of 4 s and 200 Hz whose pixel (row r, column c) holds r * 10 + c dB,
// but 30 dB at row 0, column 3; the pixel at row 1, column 1 holds no data.
struct ViewPixels {
    cv::Mat spectrum = (cv::Mat_<float>(2, 4) << 0, 1, 2, 30, 10, 11, 12, 13);
    cv::Mat mask = (cv::Mat_<std::uint8_t>(2, 4) << 255, 255, 255, 255, 255, 0, 255, 255);
    PortalBounds view{100.0, 104.0, 1000.0, 1200.0, 0.0, 20.0};
    SpecAxes axes = spec_axes(0, view, 4.0f, 2.0f);
};

TEST(CursorReadout, ReadsTheSpectrogramUnderTheCursor) {
    const ViewPixels v;
    const CursorReadout r = read_spec(v.axes, 2.5f, 1.5f, v.spectrum, v.mask);
    EXPECT_DOUBLE_EQ(r.time, 103.0);
    EXPECT_DOUBLE_EQ(r.freq, 1125.0);
    EXPECT_EQ(r.power, 12.0);
    EXPECT_DOUBLE_EQ(r.hz_per_pixel, 50.0);
    EXPECT_DOUBLE_EQ(r.seconds_per_pixel, 2.0);
    EXPECT_TRUE(std::isnan(read_spec(v.axes, 1.5f, 1.5f, v.spectrum, v.mask).power)) << "masked pixel";
    EXPECT_TRUE(std::isnan(read_spec(v.axes, 4.5f, 0.5f, v.spectrum, v.mask).power)) << "outside";
}

TEST(CursorReadout, ThePsdReadsThePeakAtTheFrequency) {
    const ViewPixels v;
    const PsdAxes psd = psd_axes(0, v.view, 4.0f, 10.0f);
    // Column 1 holds 1 and a masked 11: the peak drawn there is 1 dB.
    EXPECT_EQ(read_psd(psd, v.axes, 1.5f, 3.0f, v.spectrum, v.mask).power, 1.0);
    EXPECT_EQ(read_psd(psd, v.axes, 3.5f, 3.0f, v.spectrum, v.mask).power, 30.0);
    EXPECT_DOUBLE_EQ(read_psd(psd, v.axes, 3.5f, 3.0f, v.spectrum, v.mask).freq, 1175.0);
}

TEST(CursorReadout, TextsOfTheViews) {
    const ViewPixels v;
    const CursorReadout spec = read_spec(v.axes, 2.5f, 1.5f, v.spectrum, v.mask);
    EXPECT_EQ(readout_text(spec, 100.0), "1970-01-01 00:01:43 UTC (+3 s)   1 130 Hz   12.00 dB");
    const CursorReadout masked = read_spec(v.axes, 1.5f, 1.5f, v.spectrum, v.mask);
    EXPECT_NE(readout_text(masked, 100.0).find("no data"), std::string::npos);
}

struct MeasureCase {
    const char* name;
    MeasureBox box;
    double dt;
    double df;
    double drift;
};

void PrintTo(const MeasureCase& c, std::ostream* os) { *os << c.name; }

class Measure : public testing::TestWithParam<MeasureCase> {};

TEST_P(Measure, ReadsAlongIncreasingTime) {
    const MeasureCase& c = GetParam();
    EXPECT_DOUBLE_EQ(c.box.dt(), c.dt);
    EXPECT_DOUBLE_EQ(c.box.df(), c.df);
    if (std::isnan(c.drift)) {
        EXPECT_TRUE(std::isnan(c.box.drift()));
    } else {
        EXPECT_DOUBLE_EQ(c.box.drift(), c.drift);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Measure,
    testing::Values(MeasureCase{"rising", {10.0, 1000.0, 12.0, 1300.0}, 2.0, 300.0, 150.0},
                    // The same signal measured from its later end.
                    MeasureCase{"rising_dragged_back", {12.0, 1300.0, 10.0, 1000.0}, 2.0, 300.0, 150.0},
                    MeasureCase{"falling", {10.0, 1300.0, 14.0, 1000.0}, 4.0, -300.0, -75.0},
                    MeasureCase{"no_duration", {10.0, 1000.0, 10.0, 1300.0}, 0.0, 300.0, NAN}),
    [](const testing::TestParamInfo<MeasureCase>& info) { return std::string(info.param.name); });

TEST(MeasureText, BoxAndDiagonal) {
    EXPECT_EQ(measure_text(MeasureBox{10.0, 1000.0, 12.0, 1300.0}, 0.01, 1.0), "dt 2.00 s   df 300 Hz   drift 150.0 Hz/s");
    EXPECT_EQ(diagonal_drift_text(PortalBounds(10.0, 14.0, 1000.0, 1300.0, 0.0, 1.0)), "\u00b175.00 Hz/s");
    EXPECT_EQ(diagonal_drift_text(PortalBounds(10.0, 10.0, 1000.0, 1300.0, 0.0, 1.0)), "-");
}

}  // namespace
}  // namespace telmora
