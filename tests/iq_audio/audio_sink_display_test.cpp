/*
 * Checks the way from channel samples to the pictures of the audio view. The first tests call the
 * plain functions for Stokes power, image sizes, cursor position and time text with values worked
 * out by hand. The fixture then drives a whole AudioSink, where consume_audio supplies samples,
 * set_content_size or request_recalc asks for a spectrum, and a worker computes it in the
 * background. Tests must therefore settle after a request before they read images, bounds or log
 * lines.
 */
#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/frontend/iq_proc_sinks/audio_sink.h"
#include "client/frontend/iq_proc_sinks/audio_view_layout.h"
#include "client/frontend/iq_proc_sinks/stokes_spectrum.h"
#include "tests/iq_audio/audio_test_signals.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

// Stokes Q, U and V can be negative, so the sign is kept outside the logarithm. Adding 1 maps 0 to
// 0 dB and keeps the logarithm finite: 512 becomes about 27.1 and -256 about -24.1.
float signed_db(double power) {
    const double sign = power > 0.0 ? 1.0 : -1.0;
    return static_cast<float>(sign * 10.0 * std::log10(std::abs(power) + 1.0));
}

// Column of bin `bin` (0 = DC) after the halves were swapped.
int column_of(int bin, int points) { return (bin + points / 2) % points; }

// x and y multiply one shared tone, so their ratio sets the level and phase between the two
// channels. The expected value is linear and goes through signed_db before the comparison.
struct StokesCase {
    const char* name;
    std::int64_t index;
    std::complex<float> x, y;  // amplitudes of one tone at bin 3 of each channel
    double expected;           // the Stokes value at that bin before the decibels
};

TEST(StokesPower, EachParameterOfTwoTones) {
    constexpr int kOrder = 4;
    // The order is the power of two of the transform length: order 4 gives 16 points.
    constexpr int kPoints = 16;
    constexpr int kBin = 3;
    const std::complex<float> a(1.0f, 0.0f);
    const std::complex<float> j(0.0f, 1.0f);
    // A tone of amplitude c at bin 3 transforms to c * 16 at that bin.
    const double n2 = kPoints * kPoints;
    const std::vector<StokesCase> cases = {
        {"I of equal channels", 0, a, a, 2.0 * n2},
        {"Q of equal channels", 1, a, a, 0.0},
        {"U of equal channels", 2, a, a, 2.0 * n2},
        {"V of equal channels", 3, a, a, 0.0},
        {"Q of x only", 1, a, 0.0f * a, n2},
        {"Q of y only", 1, 0.0f * a, a, -n2},
        {"V with y a quarter turn ahead", 3, a, j, 2.0 * n2},
        {"V with y a quarter turn behind", 3, a, -j, -2.0 * n2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 80 samples make exactly five transforms of 16, hence the five rows expected below.
        std::vector<IQSamples> channels(2, IQSamples(5 * kPoints));
        for (int i = 0; i < 5 * kPoints; ++i) {
            // The tone makes exactly 3 turns in 16 samples, so its energy stays in one bin. A
            // fractional number of turns would leak into bin 4, which is expected to be empty.
            const float phase = 2.0f * static_cast<float>(M_PI) * kBin * static_cast<float>(i) / kPoints;
            const std::complex<float> tone(std::cos(phase), std::sin(phase));
            channels[0][i] = c.x * tone;
            channels[1][i] = c.y * tone;
        }
        cv::Mat power;
        ASSERT_TRUE(stokes_power(channels, kOrder, c.index, power));
        ASSERT_EQ(power.rows, 5);
        ASSERT_EQ(power.cols, kPoints);
        for (int r = 0; r < power.rows; ++r) {
            // Swapping the halves puts bin 0 in column 8, so bin 3 is found at (3 + 8) % 16 = 11.
            EXPECT_NEAR(power.at<float>(r, column_of(kBin, kPoints)), signed_db(c.expected), 1e-3);
            // Every other bin holds (almost) nothing.
            EXPECT_NEAR(power.at<float>(r, column_of(kBin + 1, kPoints)), 0.0f, 1e-3);
        }
    }
}

TEST(StokesPower, RowsNeedThreeWholeTransforms) {
    struct Case {
        std::size_t samples;
        int order;
        bool computed;
        int rows;
    };
    // 300 samples hold two transforms of 128, one too few, but four of 64 with 44 samples left
    // over. 383 and 384 lie on either side of the limit 3 * 128.
    const std::vector<Case> cases = {{300, 7, false, 0}, {300, 6, true, 4}, {383, 7, false, 0}, {384, 7, true, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples, order " + std::to_string(c.order));
        std::vector<IQSamples> channels(2, IQSamples(c.samples, {1.0f, 0.0f}));
        cv::Mat power;
        EXPECT_EQ(stokes_power(channels, c.order, 0, power), c.computed);
        if (c.computed) EXPECT_EQ(power.rows, c.rows);
    }
}

TEST(StokesPower, OtherChannelCountsSumThePower) {
    constexpr int kPoints = 16;
    // Constant samples put everything into bin 0: each channel gives 16 * 16 = 256, and three
    // together give 768. Index 2 would mean U for two channels and must make no difference here.
    std::vector<IQSamples> three(3, IQSamples(3 * kPoints, {1.0f, 0.0f}));
    cv::Mat power;
    // Any index: the summed power of the three channels (Stokes I).
    ASSERT_TRUE(stokes_power(three, 4, 2, power));
    EXPECT_NEAR(power.at<float>(0, column_of(0, kPoints)), signed_db(3.0 * kPoints * kPoints), 1e-3);
}

TEST(AudioViewLayout, ImageSizesFromTheContentRegion) {
    struct Case {
        int direction;
        cv::Size size;
    };
    // 23 of the 600 pixels are set aside, leaving 577. Odd directions run time horizontally and
    // halve the width to 400; even ones keep the width of 800 and halve the height, where 288.5
    // gives 288.
    for (const auto& c : std::vector<Case>{{1, {400, 577}}, {3, {400, 577}}, {0, {800, 288}}, {2, {800, 288}}}) {
        SCOPED_TRACE(c.direction);
        const AudioViewSizes sizes = audio_view_sizes(800.0f, 600.0f, 23.0f, c.direction);
        EXPECT_EQ(sizes.spectrogram, c.size);
        EXPECT_EQ(sizes.psd, c.size);
    }
}

// The cursor is a frame number in a recording of 1000 frames. It is first turned into a time
// within the extent and then into a fraction of the shown range: 500 is time 105, which is 0.5 of
// 100-110 but 0 of 105-110. Descending directions count from the far edge, so a quarter of 400
// lands on 300.
TEST(AudioViewLayout, CursorLineCrossesTheTimeAxis) {
    struct Case {
        const char* name;
        std::uint64_t cursor;
        PortalBounds shown;
        int direction;
        cv::Point from, to;
    };
    const PortalBounds extent(100.0, 110.0, 0.0, 1.0, 0.0, 1.0);
    const cv::Size size(400, 300);
    const std::vector<Case> cases = {
        {"middle, horizontal ascending", 500, extent, 1, {200, 0}, {200, 300}},
        {"middle, vertical ascending", 500, extent, 0, {0, 150}, {400, 150}},
        {"quarter, horizontal descending", 250, extent, 3, {300, 0}, {300, 300}},
        {"quarter, vertical descending", 250, extent, 2, {0, 225}, {400, 225}},
        // Showing the second half only: the middle of the audio is the start of the view.
        {"middle, second half shown", 500, PortalBounds(105.0, 110.0, 0.0, 1.0, 0.0, 1.0), 1, {0, 0}, {0, 300}},
        // 0.5 * 301 = 150.5 rounds to the even 150.
        {"half pixel", 500, extent, 1, {150, 0}, {150, 301}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The image size depends on the case's name, so renaming that case also means changing
        // this comparison.
        const cv::Size image = std::string(c.name) == "half pixel" ? cv::Size(301, 301) : size;
        const double fraction = cursor_fraction(extent, c.shown, c.cursor, 1000);
        const auto [from, to] = cursor_line(image, fraction, c.direction);
        EXPECT_EQ(from, c.from);
        EXPECT_EQ(to, c.to);
    }
    // No audio, or a zero-width view: the start, never a NaN.
    EXPECT_EQ(cursor_fraction(extent, extent, 10, 0), 0.0);
    EXPECT_EQ(cursor_fraction(extent, PortalBounds(), 10, 1000), 0.0);
}

// Frames are counted at 48000 per second, or 48 per millisecond, and a part of a millisecond is
// cut off rather than rounded. 47999 frames are 999.98 ms and show as .999, and 47 extra frames do
// not show at all.
TEST(AudioViewLayout, PlayedAndTotalTime) {
    struct Case {
        std::uint64_t cursor, length;
        const char* text;
    };
    const std::vector<Case> cases = {
        {3723500ull * 48, 3725000ull * 48, "1:02:03.500 / 1:02:05.000"},
        {0, 0, "0:00:00.000 / 0:00:00.000"},
        {47999, 480000, "0:00:00.999 / 0:00:10.000"},
        {48000ull * 36000, 48000ull * 36001 + 47, "10:00:00.000 / 10:00:01.000"},
    };
    for (const auto& c : cases) EXPECT_EQ(audio_time_text(c.cursor, c.length), c.text);
}

// Gives each test its own share directory. Sinks are local to the test bodies, so they are
// destroyed before TearDown clears the variable and before the directory goes away.
class AudioSinkDisplayTest : public ::testing::Test {
protected:
    // The variable has to be set before a test creates its sink, because it is shared by the whole
    // process.
    void SetUp() override {
        test::register_test_loggers();
        setenv("TELMORA_SHARE", (temp / "share").c_str(), 1);
    }
    void TearDown() override { unsetenv("TELMORA_SHARE"); }

    // The settings file named here is not created by the fixture, so the direction has to come
    // from the config object. The image size checks depend on it.
    std::unique_ptr<AudioSink> sink_with_direction(int direction) {
        auto config = std::make_shared<ConfigStruct>();
        config->client.portal.time_direction = direction;
        auto sink = std::make_unique<AudioSink>(config);
        sink->reload_config((temp / "none.yaml").string());
        return sink;
    }

    // Waits for the display worker to finish what was asked of it.
    static void settle(AudioSink& sink) {
        // This works only if a request already counts as recalculating when the requesting call
        // returns; otherwise the wait could end before the work began. A failed assertion leaves
        // this helper but not the calling test.
        ASSERT_TRUE(test::wait_until([&] { return !sink.recalculating(); })) << "the display worker finishes a request";
    }

    // Channel c gets its own tone and level: 500 Hz at 1, 1000 Hz at 1/2, 1500 Hz at 1/3. The
    // unequal levels give Stokes Q both positive and negative peaks.
    static IQChannels tones(std::size_t channels, double seconds) {
        IQChannels output;
        for (std::size_t c = 0; c < channels; ++c) {
            output.channels.push_back(test::complex_tone(500.0 * (c + 1), 1.0 / (c + 1), 9980.0, seconds));
        }
        return output;
    }

    test::TempDir temp;
};

TEST_F(AudioSinkDisplayTest, ContentRegionSetsImageSizesAndRendersTheSpectrogram) {
    struct Case {
        int direction;
        cv::Size size;
    };
    for (const auto& c : std::vector<Case>{{1, {400, 577}}, {0, {800, 288}}}) {
        SCOPED_TRACE(c.direction);
        auto sink = sink_with_direction(c.direction);
        ASSERT_TRUE(sink->ready());
        sink->consume_audio(tones(2, 1.0), test::region(50.0, 1.0, 1e6, 9980.0));
        EXPECT_FALSE(sink->display_has_data()) << "consuming alone draws nothing";
        // Setting the size starts the first spectrum, since the samples are already there.
        sink->set_content_size(800.0f, 600.0f, 23.0f);
        settle(*sink);
        ASSERT_TRUE(sink->display_has_data());
        EXPECT_EQ(sink->spectrogram_size(), c.size);
        EXPECT_EQ(sink->psd_size(), c.size);
        const cv::Mat picture = sink->spectrogram_image();
        EXPECT_EQ(picture.size(), c.size);
        EXPECT_EQ(picture.type(), CV_8UC4);
        EXPECT_EQ(sink->psd_image().size(), c.size);
        // Not one flat colour: the tones stand out.
        cv::Scalar mean, deviation;
        cv::meanStdDev(picture, mean, deviation);
        // The deviations of the three colour channels are added and alpha is left out. A flat
        // picture would give 0.
        EXPECT_GT(deviation[0] + deviation[1] + deviation[2], 1.0);
    }
}

TEST_F(AudioSinkDisplayTest, TooFewSamplesOrTooLittleSpaceShowsNothing) {
    auto sink = sink_with_direction(1);
    test::ScopedLogCapture log("AudioSink");
    // 300 samples: two rows of 128, one too few.
    IQChannels output;
    output.channels = {test::complex_tone(100.0, 1.0, 300.0, 1.0), test::complex_tone(50.0, 1.0, 300.0, 1.0)};
    sink->consume_audio(output, test::region(0.0, 1.0, 0.0, 300.0));
    sink->set_content_size(800.0f, 600.0f, 23.0f);
    settle(*sink);
    EXPECT_FALSE(sink->display_has_data());
    EXPECT_TRUE(log.contains("NOT enough samples. Use smaller FFT size"));

    // Order 6 makes rows of 64, so the same 300 samples now give four rows. The recalculation is
    // requested explicitly after the change.
    sink->set_fft_order(6);
    sink->request_recalc();
    settle(*sink);
    EXPECT_TRUE(sink->display_has_data());

    // A height of 20 is less than the 23 set aside, so no image area remains. The picture shown
    // until now must disappear instead of staying on display.
    sink->set_content_size(4.0f, 20.0f, 23.0f);
    settle(*sink);
    EXPECT_FALSE(sink->display_has_data());
    EXPECT_TRUE(log.contains("area too small, skip display calculation"));
}

// Index 3 needs exactly two channels. With three, the sink changes its stored index to 0, so the
// name shown and the data drawn stay in agreement.
TEST_F(AudioSinkDisplayTest, ThreeChannelsFallBackToStokesI) {
    auto sink = sink_with_direction(1);
    sink->set_stokes_index(3);
    test::ScopedLogCapture log("AudioSink");
    sink->consume_audio(tones(3, 1.0), test::region(0.0, 1.0, 1e6, 9980.0));
    sink->set_content_size(800.0f, 600.0f, 23.0f);
    settle(*sink);
    EXPECT_TRUE(sink->display_has_data());
    EXPECT_TRUE(log.contains("Unexpected number of channels. Switching to Stokes I"));
    EXPECT_EQ(sink->stokes_index(), 0);
    EXPECT_EQ(sink->stokes_name(), "I - Total Intensity");
}

TEST_F(AudioSinkDisplayTest, UpdateTakesThePowerRangeOfTheNextSpectrum) {
    auto sink = sink_with_direction(1);
    sink->consume_audio(tones(2, 1.0), test::region(0.0, 1.0, 1e6, 9980.0));
    sink->set_content_size(800.0f, 600.0f, 23.0f);
    settle(*sink);
    // The first spectrum has no earlier power range to keep, so the displayed range must equal
    // that of the data. The copy is held for comparison with later spectra.
    const PortalBounds first = sink->display_bounds();
    EXPECT_DOUBLE_EQ(first.power_min, sink->extent().power_min);
    EXPECT_DOUBLE_EQ(first.power_max, sink->extent().power_max);
    EXPECT_LT(first.power_min, first.power_max);

    // Stokes Q has another range; without Update the colour scale stays.
    sink->set_stokes_index(1);
    sink->request_recalc();
    settle(*sink);
    const PortalBounds kept = sink->display_bounds();
    EXPECT_DOUBLE_EQ(kept.power_min, first.power_min);
    EXPECT_DOUBLE_EQ(kept.power_max, first.power_max);
    const PortalBounds q_extent = sink->extent();
    // If the two ranges were equal, keeping the old one and taking the new one would look the same
    // and the checks below would prove nothing.
    ASSERT_NE(q_extent.power_min, first.power_min);
    EXPECT_LT(q_extent.power_min, 0.0) << "Q of a stronger left channel is negative where the right is strong";

    // The reset applies to the next spectrum, so it has to come before the request. Called
    // afterwards, it could miss the one the worker is already computing.
    sink->reset_power_range();
    sink->request_recalc();
    settle(*sink);
    const PortalBounds updated = sink->display_bounds();
    EXPECT_DOUBLE_EQ(updated.power_min, q_extent.power_min);
    EXPECT_DOUBLE_EQ(updated.power_max, q_extent.power_max);
}

TEST_F(AudioSinkDisplayTest, CursorLineFollowsPlayback) {
    struct Case {
        int direction;
        bool column;  // line across the image at a column (time horizontal) or at a row
        bool mirrored;
    };
    // Directions 1 and 3 draw time across the columns, 0 and 2 down the rows. Directions 2 and 3
    // run backwards, so the cursor is measured from the far edge.
    for (const auto& c : std::vector<Case>{{1, true, false}, {3, true, true}, {0, false, false}, {2, false, true}}) {
        SCOPED_TRACE(c.direction);
        auto sink = sink_with_direction(c.direction);
        // A red cursor three pixels wide.
        const auto settings = temp / "cursor.yaml";
        // The file repeats the direction given to the constructor, so the loaded settings and the
        // expected line position agree.
        test::write_file_text(settings, "audible_range:\n  min: 20\n  max: 10000\ndirection: " +
                                            std::to_string(c.direction) +
                                            "\ncursor_color: \"#FF0000\"\ncursor_linewidth: 3\n");
        sink->reload_config(settings.string());
        sink->consume_audio(tones(2, 1.0), test::region(0.0, 1.0, 1e6, 9980.0));
        sink->set_content_size(800.0f, 600.0f, 23.0f);
        settle(*sink);
        ASSERT_TRUE(sink->display_has_data());

        // The cursor at a quarter of the audio.
        ASSERT_EQ(sink->audio_source()->seek(sink->length() / 4), AudioResult::success);
        // Draws the view at once, so the picture fetched next already shows the cursor at its new
        // place.
        sink->draw_view_now();
        const cv::Mat picture = sink->spectrogram_image();
        const int extent = c.column ? picture.cols : picture.rows;
        // A quarter of 400 columns is 100, or 300 when mirrored; for 288 rows it is 72 or 216. The
        // line is three pixels wide, so a rounding difference of one pixel still hits it.
        const int at = static_cast<int>(std::nearbyint(c.mirrored ? extent - extent * 0.25 : extent * 0.25));
        const cv::Mat line = c.column ? picture.col(at) : picture.row(at);
        // RGBA pictures: red in the first channel.
        int red = 0;
        // The line is one column or one row of the picture, so the index goes into the row or the
        // column of the access accordingly.
        for (int i = 0; i < static_cast<int>(line.total()); ++i) {
            const cv::Vec4b pixel = c.column ? line.at<cv::Vec4b>(i, 0) : line.at<cv::Vec4b>(0, i);
            if (pixel == cv::Vec4b(255, 0, 0, 255)) ++red;
        }
        // Up to a tenth of the line may have another colour: of 577 pixels in a column, more than
        // 519 must be pure red.
        EXPECT_GT(red, static_cast<int>(line.total()) * 9 / 10);
    }
}

}  // namespace
}  // namespace telmora
