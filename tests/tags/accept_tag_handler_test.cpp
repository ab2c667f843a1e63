// Accepted candidates become saved tags: pictures in the share directory, tag files in
// the local data directory, failures kept for another try.

#include "client/overlays/accept_tag_handler.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/backends/local_backend_client.h"
#include "client/overlays/candidate_bounds.h"
#include "common/config.h"
#include "common/storage/tmc_metadata.h"
#include "tests/support/backend_waits.h"
#include "tests/support/spectrogram_collection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

class AcceptTagHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_font_files(share.path());
        made = test::write_spectrogram_collection(data.path() / "public", 4, 4, 16);
        client = test::open_local_collection(data.path(), made.basename, "Grid");
        const Bounds& e = made.record->bounds;
        whole = PortalBounds(e.time.min, e.time.max, e.freq.min, e.freq.max, e.power.min, e.power.max);
    }

    std::shared_ptr<CandidateTag> candidate(cv::Size view_size, const PortalBounds& view) {
        auto c = std::make_shared<CandidateTag>();
        c->uuid = generate_uuid();
        c->primary_id = 1;
        c->collect_id = made.basename;
        c->view_bounds = view;
        c->bounds = PortalBounds(view.time_min + (view.time_max - view.time_min) * 0.25,
                                 view.time_min + (view.time_max - view.time_min) * 0.5,
                                 view.freq_min + (view.freq_max - view.freq_min) * 0.25,
                                 view.freq_min + (view.freq_max - view.freq_min) * 0.75, view.power_min,
                                 view.power_max);
        c->mask = cv::Mat::zeros(view_size, CV_8UC1);
        return c;
    }

    std::filesystem::path tag_file(const std::string& uuid) const {
        return data.path() / "public" / made.basename / (uuid + ".tmt");
    }

    test::TestShare share;
    test::TempDir data;
    test::SpectrogramCollection made;
    std::shared_ptr<LocalBackendClient> client;
    PortalBounds whole;
};

TEST_F(AcceptTagHandlerTest, SavesPictureAndTagOrKeepsTheFailure) {
    auto handler = std::make_unique<AcceptTagHandler>(client, client->get_loaded_collection(made.basename));
    const auto good = candidate(cv::Size(800, 600), whole);
    good->description = "a narrow line";
    const auto refused = candidate(cv::Size(64, 32), whole);
    // A folder where the tag file belongs: the backend cannot write it.
    std::filesystem::create_directories(tag_file(refused->uuid));
    handler->accept(good);
    handler->accept(refused);
    ASSERT_TRUE(test::wait_until([&] { return handler->num_left() == 0; }));
    EXPECT_EQ(handler->num_saved(), 1);
    EXPECT_EQ(handler->num_failed(), 1);
    const auto saved = handler->pop_saved();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->uuid, good->uuid);
    EXPECT_NE(saved.get(), good.get()) << "the handler works on its own copy";
    EXPECT_FALSE(handler->pop_saved());
    const auto failed = handler->pop_failed();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->uuid, refused->uuid);

    // The picture: spectrogram over PSD, each the view's size.
    const auto picture_path = share.path() / "shareable_tags" / (good->uuid + ".png");
    const cv::Mat picture = cv::imread(picture_path.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(picture.empty()) << picture_path;
    EXPECT_EQ(picture.size(), cv::Size(800, 1200));
    EXPECT_EQ(picture.channels(), 3);

    // A new client lists the saved tag with its fields and pictures.
    ASSERT_TRUE(std::filesystem::is_regular_file(tag_file(good->uuid)));
    const auto fresh = test::open_local_collection(data.path(), made.basename, "Grid");
    ASSERT_TRUE(fresh);
    const TagMap tags = fresh->get_tags(made.basename);
    ASSERT_EQ(tags.count(good->uuid), 1u);
    const auto loaded = read_tag_file(tag_file(good->uuid).string(), true, named_logger_or_silent("Local"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->description, "a narrow line");
    EXPECT_EQ(loaded->primary_id, 1);
    EXPECT_EQ(loaded->tag_bounds, good->bounds);
    EXPECT_EQ(loaded->view_bounds, whole);
    EXPECT_EQ(loaded->spectrum.size(), cv::Size(800, 600));
    EXPECT_EQ(loaded->thumbnail.size(), cv::Size(256, 256));
    EXPECT_EQ(tags.count(refused->uuid), 0u);
}

TEST_F(AcceptTagHandlerTest, PictureDataAndBoxFollowThePortalsTimeDirection) {
    // 20 dB per tile: tile (time row 3, frequency column 1) alone holds 260 dB, 270 dB on its diagonal.
    test::TempDir other;
    const auto grid = test::write_spectrogram_collection(other.path() / "public", 4, 4, 16, 20.0);
    const auto local = test::open_local_collection(other.path(), grid.basename, "Grid");
    ASSERT_TRUE(local);
    const Bounds& e = grid.record->bounds;
    const PortalBounds view(e.time.min, e.time.max, e.freq.min, e.freq.max, e.power.min, e.power.max);
    const PortalBounds tone(e.time.min + 3.0, e.time.min + 4.0, e.freq.min + 1e6, e.freq.min + 2e6, e.power.min,
                            e.power.max);
    // Nearest sampling may place a data pixel's picture half a data pixel (400 / 64 / 2 px) off.
    constexpr float kSlack = 4.0f;
    auto handler = std::make_unique<AcceptTagHandler>(local, local->get_loaded_collection(grid.basename));
    for (const std::int32_t direction : {0, 1, 3, 6}) {
        SCOPED_TRACE(direction);
        // The portal's configuration changes after the handler was made.
        share.configure([direction](ConfigStruct& config) { config.client.portal.time_direction = direction; });
        handler->reload_config();
        auto c = candidate(cv::Size(400, 240), view);
        c->collect_id = grid.basename;
        c->bounds = tone;
        handler->accept(c);
        ASSERT_TRUE(test::wait_until([&] { return handler->num_left() == 0; }));
        ASSERT_EQ(handler->num_failed(), 0);
        ASSERT_TRUE(handler->pop_saved());
        const auto tag_path = other.path() / "public" / grid.basename / (c->uuid + ".tmt");
        const auto loaded = read_tag_file(tag_path.string(), true, named_logger_or_silent("Local"));
        ASSERT_TRUE(loaded);
        ASSERT_EQ(loaded->spectrum.size(), cv::Size(400, 240));

        // Every pixel of the tone's tile lies in the box drawn over it.
        const BoxCorners box = bounds_to_pixels(tone, view, loaded->spectrum, direction);
        const float left = std::min(box.near.x, box.far.x) - kSlack;
        const float right = std::max(box.near.x, box.far.x) + kSlack;
        const float top = std::min(box.near.y, box.far.y) - kSlack;
        const float bottom = std::max(box.near.y, box.far.y) + kSlack;
        cv::Mat values;
        loaded->spectrum.convertTo(values, CV_32F);
        int inside = 0;
        int outside = 0;
        for (int y = 0; y < values.rows; ++y) {
            for (int x = 0; x < values.cols; ++x) {
                const float db = values.at<float>(y, x);
                if (db < 255.0f || db > 275.0f) continue;
                (x >= left && x <= right && y >= top && y <= bottom ? inside : outside) += 1;
            }
        }
        EXPECT_GT(inside, 1000) << "the tile covers about 100 x 60 pixels";
        EXPECT_EQ(outside, 0) << "box " << left << ".." << right << " x " << top << ".." << bottom;
    }
}

TEST_F(AcceptTagHandlerTest, AcceptsRacingTheWorkerAreAllSaved) {
    AcceptTagHandler handler(client, client->get_loaded_collection(made.basename));
    // Bursts of one to three accepts, each started as the worker is about to end: every
    // one must be saved, none left waiting behind a worker that has just finished.
    constexpr int kTags = 60;
    std::set<std::string> uuids;
    for (int i = 0; i < kTags; ++i) {
        if (i % 3 == 0) {
            while (handler.num_left() > 1) std::this_thread::yield();
        }
        const auto c = candidate(cv::Size(8, 4), whole);
        uuids.insert(c->uuid);
        handler.accept(c);
    }
    ASSERT_TRUE(test::wait_until([&] { return handler.num_left() == 0; }, 120s)) << handler.num_left() << " left";
    EXPECT_EQ(handler.num_saved(), kTags);
    EXPECT_EQ(handler.num_failed(), 0);
    while (const auto saved = handler.pop_saved()) uuids.erase(saved->uuid);
    EXPECT_TRUE(uuids.empty());
}

TEST_F(AcceptTagHandlerTest, ClosingWhileAWorkerWaitsForTilesIsPrompt) {
    // The handler's assembler logs each look at a plane that does not cover the view.
    test::ScopedLogCapture assembler_log("TMSAssembler", spdlog::level::warn, test::CaptureScope::kLoggerAndChildren);
    auto handler = std::make_unique<AcceptTagHandler>(client, client->get_loaded_collection(made.basename));
    // A view far wider than the collection: no plane ever covers it.
    PortalBounds beyond = whole;
    beyond.time_min -= 1.0e6;
    beyond.time_max += 1.0e6;
    handler->accept(candidate(cv::Size(64, 32), beyond));
    handler->accept(candidate(cv::Size(64, 32), whole));
    // Two looks at a plane that misses the view: the worker waits for tiles, the second tag behind it.
    constexpr const char* kMissed = "buffer is not for requested bounds";
    ASSERT_TRUE(test::wait_until([&] { return assembler_log.count(kMissed) >= 2; }));
    EXPECT_EQ(handler->num_left(), 2) << "one waiting, one pending";
    const auto started = std::chrono::steady_clock::now();
    handler.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace telmora
