// The drift search on a collection the engine made of a recording with drifting carriers,
// a broadband burst and a gap (tests/support/drift_scene.h), read through the local
// backend client as telmora_hits reads it.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/backends/single_collection.h"
#include "client/signal_search/signal_search.h"
#include "tests/support/drift_scene.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

class SignalSearchTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        test::register_test_loggers();
        work_ = std::make_unique<test::TempDir>();
        scene_ = test::write_drift_scene(work_->path() / "work", work_->path() / "data" / "public");
        loaded_ = load_single_local_collection((work_->path() / "data").string(), "search", "", std::chrono::seconds(60));
    }
    static void TearDownTestSuite() {
        loaded_.client.reset();
        work_.reset();
    }

    // Seconds and Hz from the recording's start and the band's lower edge.
    static SearchRegion region(double t0, double t1, double f0, double f1) {
        return {scene_.start_s + t0, scene_.start_s + t1, scene_.band_low_hz + f0, scene_.band_low_hz + f1};
    }

    static SearchResult search(const SearchRegion& where, const SearchSettings& settings) {
        SignalSearch search(loaded_.client, loaded_.id, where, settings);
        SearchProgress progress;
        const std::atomic<bool> cancel{false};
        return search.run(progress, cancel);
    }

    static std::unique_ptr<test::TempDir> work_;
    static test::DriftScene scene_;
    static SingleLocalCollection loaded_;
};

std::unique_ptr<test::TempDir> SignalSearchTest::work_;
test::DriftScene SignalSearchTest::scene_;
SingleLocalCollection SignalSearchTest::loaded_;

std::string describe(const std::vector<Hit>& hits) {
    std::string text;
    for (const Hit& hit : hits) {
        text += fmt::format("  snr {:.1f} drift {:.2f} Hz/s start {:.1f} end {:.1f} Hz time {:.3f}-{:.3f} band {:.1f}-{:.1f}\n",
                            hit.snr, hit.drift_hz_s, hit.freq_start_hz, hit.freq_end_hz, hit.time_start_s,
                            hit.time_end_s, hit.freq_low_hz, hit.freq_high_hz);
    }
    return text;
}

struct Case {
    const char* name;
    double t0, t1, f0, f1;   // the region, from the recording's start and the band's edge
    std::optional<double> window_s;
    double min_drift_hz_s;
    std::vector<const char*> tones;  // found once in every window
    std::size_t windows;
    std::size_t most_others;  // hits that are none of the tones, at most
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SignalSearchCases : public SignalSearchTest, public testing::WithParamInterface<Case> {};

TEST_P(SignalSearchCases, FindsEachToneOncePerWindow) {
    const Case& c = GetParam();
    SearchSettings settings;
    settings.window_s = c.window_s;
    settings.min_drift_hz_s = c.min_drift_hz_s;
    const SearchResult result = search(region(c.t0, c.t1, c.f0, c.f1), settings);
    ASSERT_FALSE(result.cancelled);
    ASSERT_EQ(result.windows, static_cast<std::int64_t>(c.windows));
    SignalSearch planned(loaded_.client, loaded_.id, region(c.t0, c.t1, c.f0, c.f1), settings);
    const double step = planned.plan().drift_step_hz_s();

    std::vector<bool> matched(result.hits.size(), false);
    for (const auto& window : planned.plan().windows()) {
        const double window_start = planned.plan().grid().row_time(window.first_row);
        for (const char* name : c.tones) {
            const auto& tones = test::drift_scene_tones();
            const auto tone = *std::find_if(tones.begin(), tones.end(), [&](const auto& t) { return t.name == std::string(name); });
            int found = 0;
            for (std::size_t i = 0; i < result.hits.size(); ++i) {
                const Hit& hit = result.hits[i];
                if (std::fabs(hit.time_start_s - window_start) > 1e-6) continue;
                if (std::fabs(hit.drift_hz_s - tone.rate_hz_s) > step) continue;
                if (std::fabs(hit.freq_start_hz - scene_.tone_hz(tone, hit.time_start_s)) > test::kSceneBinHz) continue;
                EXPECT_GE(hit.snr, 10.0);
                matched[i] = true;
                ++found;
            }
            EXPECT_EQ(found, 1) << name << " in the window from " << window_start << " (step " << step << " Hz/s)\n"
                                << describe(result.hits);
        }
    }
    std::size_t others = 0;
    for (const bool m : matched) others += m ? 0 : 1;
    EXPECT_LE(others, c.most_others) << describe(result.hits);
}

const double kBand = 4 * test::kSceneChannelHz;
const double kChannel3 = 3 * test::kSceneChannelHz;

INSTANTIATE_TEST_SUITE_P(
    Scene, SignalSearchCases,
    testing::Values(
        // The rising tone crosses tile borders and the strip border at 65536 Hz; the second
        // window holds the gap, the first the burst.
        Case{"tones_across_borders_past_a_burst_and_a_gap", 0.0, 16.0, 0.0, kBand, 8.0, 0.0,
             {"rising", "falling", "steady"}, 2, 0},
        Case{"steady_carrier_dropped_by_min_drift", 0.0, 16.0, 0.0, kBand, 8.0, 50.0, {"rising", "falling"}, 2, 0},
        // 2.5 s around the gap: one window of 320 rows with data, padded to 512.
        Case{"a_window_with_a_masked_gap", 9.0, 11.5, 0.0, kBand, std::nullopt, 0.0, {"rising", "falling", "steady"}, 1, 0},
        Case{"noise_alone", 8.0, 16.0, kChannel3, kBand, std::nullopt, 0.0, {}, 1, 0},
        // The burst lights a quarter of the region's columns for 64 of its 1024 rows.
        Case{"a_broadband_burst_is_at_most_one_hit", 0.0, 8.0, 0.0, kBand, std::nullopt, 0.0,
             {"rising", "falling", "steady"}, 1, 1}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
