// What "Find signals" does with the view it is given, before and after the search: a view
// too large to search, or settings that do not fit the collection, are refused with a
// message saying why, and a search that finds nothing says so.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "client/overlays/find_signals_control.h"
#include "client/overlays/overlay_renderer.h"
#include "tests/support/backend_waits.h"
#include "tests/support/file_contents.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

const std::string kCollectionId = "0123456789abcdef0123456789abcdef";

struct Case {
    const char* name;
    const char* settings;  // the settings file's text; null: none
    double seconds;        // of the view, from the collection's start
    double megahertz;      // of the view, from its lower edge
    bool starts;
    const char* message;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FindSignalsControlTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        test::register_test_loggers();
        backend_ = std::make_shared<test::MockBackendClient>();
        // 15625 Hz bins and rows of 31.25 ms: 6400 columns by 192000 rows, no tiles.
        collection_ = test::make_test_collection(kCollectionId, false);
        collection_->metadata->bounds.time.max = collection_->metadata->bounds.time.min + 6000.0;
        backend_->put_collection(collection_);
        ASSERT_EQ(test::list_collections(*backend_), BaseBackendClient::kQueryDone);
        ASSERT_EQ(test::load_collection(*backend_, kCollectionId), BaseBackendClient::kLoadFinished);
        renderer_ = std::make_unique<OverlayRenderer>(backend_, collection_, nullptr,
                                                      std::vector<PluginFactories::Factory>{});
    }

    test::TestShare share_;
    std::shared_ptr<test::MockBackendClient> backend_;
    std::shared_ptr<TelCollection> collection_;
    std::unique_ptr<OverlayRenderer> renderer_;
};

TEST_P(FindSignalsControlTest, RefusesWithTheReasonOrSearches) {
    const Case& c = GetParam();
    if (c.settings != nullptr) {
        std::filesystem::create_directories(renderer_->settings_folder());
        test::write_file_text(renderer_->settings_folder() / "com.telmora.find_signals.yaml", c.settings);
    }
    FindSignalsControl control(backend_, kCollectionId, *renderer_);
    control.reload_config();
    const Bounds& extent = collection_->metadata->bounds;
    const PortalBounds view(extent.time.min, extent.time.min + c.seconds, extent.freq.min,
                            extent.freq.min + c.megahertz * 1e6, extent.power.min, extent.power.max);
    EXPECT_EQ(control.start(view, cv::Size(400, 300), 0), c.starts);
    if (c.starts) {
        ASSERT_TRUE(test::wait_until([&] { return control.collect(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(renderer_->candidate_tags().empty());
    }
    EXPECT_NE(control.message().find(c.message), std::string::npos) << control.message();
}

INSTANTIATE_TEST_SUITE_P(
    Views, FindSignalsControlTest,
    testing::Values(
        Case{"whole_collection_too_large", nullptr, 6000.0, 100.0, false,
             "The view holds 1229 million pixels, more than the 268 million a search takes: zoom in"},
        Case{"drift_beyond_one_bin_per_row", "snr: 10\nmin_drift_hz_s: 0\nmax_drift_hz_s: 1e9\n", 60.0, 10.0, false,
             "is more than one bin per row"},
        Case{"a_view_without_tiles", nullptr, 60.0, 10.0, true, "No signal above SNR 10 in the view"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
