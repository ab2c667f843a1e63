/*
 * Draws saved tags as boxes on a small canvas and checks which pixels are painted, in which colour
 * and line width, and which mouse release selects a tag. A layer first receives its collection id
 * and a mock backend as services, then is started, then loads its YAML settings, and only then
 * draws. Tags reach it solely through the backend's save_tag, so tests save first and look at the
 * next draw. Where state from an earlier case could leak, a test builds its own layer instead of
 * using the fixture's.
 */
#include "client/overlays/tag_bbox_layer.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "common/storage/tmc_metadata.h"
#include "tests/support/file_contents.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"

namespace telmora {
namespace {

const std::string kCollection = "0123456789abcdef0123456789abcdef";
// On the 200 by 400 canvas one unit of time is two rows and 1e6 of frequency is one column. Time
// 25 to 50 therefore covers rows 50 to 100, and 1.1e9 to 1.2e9 covers columns 100 to 200. The
// pixel positions in the tests depend on these ratios.
const PortalBounds kView(0.0, 100.0, 1.0e9, 1.4e9, -20.0, 0.0);

// Each call generates a new uuid, so tags with equal bounds are still distinct. The secondary
// label is always 0.
std::shared_ptr<Tag> make_tag(const PortalBounds& bounds, std::int64_t primary_id) {
    return std::make_shared<Tag>(generate_uuid(), "Mock", kCollection, bounds, primary_id, 0, "someone", "", 0);
}

class TagBoxLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend = std::make_shared<test::MockBackendClient>();
        std::string id = kCollection;
        // Converts to the base type first, so that the address handed over below is that of a
        // shared_ptr<BaseBackendClient>. It and id are locals that end with SetUp, and start runs
        // while both are alive.
        std::shared_ptr<BaseBackendClient> base = backend;
        layer.provide_service("collect_id", &id);
        layer.provide_service("backend", &base);
        // A service name the layer does not know must not disturb the setup.
        layer.provide_service("unknown", &id);
        layer.start();
        // Only the path is set here. No file exists until a test writes one, which is how the
        // defaults get tested.
        settings = share.path() / "com.telmora.tag_bbox.yaml";
    }

    // Channels of the canvas that the layer drew, as one mask.
    static cv::Mat drawn(const cv::Mat& canvas) {
        std::vector<cv::Mat> channels;
        cv::split(canvas, channels);
        // The fourth channel is left out because label colours carry 0 there. Any one lit colour
        // channel is enough: pure blue (0, 0, 255, 0) still counts as drawn.
        return (channels[0] | channels[1] | channels[2]) > 0;
    }

    cv::Mat draw(std::int32_t direction = 0, MouseState* mouse = nullptr) {
        // A new black canvas for each call, so the result holds the pixels of this one draw and
        // nothing from earlier frames.
        cv::Mat canvas = cv::Mat::zeros(200, 400, CV_8UC4);
        layer.draw_spec(direction, kView, mouse, canvas, nullptr);
        return canvas;
    }

    test::TestShare share;
    std::shared_ptr<test::MockBackendClient> backend;
    TagBboxLayer layer;
    std::filesystem::path settings;
};

TEST_F(TagBoxLayerTest, SettingsFiles) {
    LabelColours defaults;
    defaults.set_defaults(6);
    ASSERT_EQ(defaults.draw.size(), 6u);
    struct Case {
        const char* name;
        const char* text;  // null: no file
        int line_width;
        bool default_colours;
        bool all_zero;
    };
    // Width and colours fall back separately. Without a line width the file's colours are ignored
    // too, and a colour above 1 discards all colours but keeps the width of 3. A width without
    // colours leaves every colour zero. Widths are limited to 1 to 10, so 40 becomes 10 and 0
    // becomes 1.
    const std::vector<Case> cases = {
        {"missing", nullptr, 2, true, false},
        {"line width only", "linewidth: 4\n", 4, false, true},
        {"no line width", "colors:\n  - {id: 0, red: 0.5, green: 0.5, blue: 0.5}\n", 2, true, false},
        {"colour above 1", "linewidth: 3\ncolors:\n  - {id: 0, red: 1.5, green: 0, blue: 0}\n", 3, true, false},
        {"line width beyond the slider", "linewidth: 40\n", 10, false, true},
        {"line width 0", "linewidth: 0\n", 1, false, true},
        {"not yaml", "linewidth: [\n", 2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the previous case. Removing a file that does not exist is no error,
        // so the first case passes through here as well.
        std::filesystem::remove(settings);
        if (c.text) test::write_file_text(settings, c.text);
        TagBboxLayer fresh;
        fresh.reload_config(settings.string());
        EXPECT_EQ(fresh.line_width(), c.line_width);
        const LabelColours got = fresh.colours();
        ASSERT_EQ(got.draw.size(), 6u);
        // Six labels give the keys -1 to 4: the last label is stored under -1, the others under
        // their index.
        for (std::int64_t key = -1; key <= 4; ++key) {
            if (c.default_colours) EXPECT_EQ(got.draw.at(key), defaults.draw.at(key)) << key;
            if (c.all_zero) EXPECT_EQ(got.draw.at(key), cv::Scalar(0, 0, 0, 0)) << key;
        }
        EXPECT_FALSE(std::filesystem::exists(settings) && !c.text) << "loading creates no file";
    }
}

TEST_F(TagBoxLayerTest, ColoursOutsideTheCatalogueAreKeptAndWrittenBack) {
    test::write_file_text(settings,
                          "linewidth: 3\ncolors:\n  - {id: 9, red: 0.1, green: 0.2, blue: 0.3}\n"
                          "  - {id: 1, red: 1, green: 0, blue: 0}\n");
    layer.reload_config(settings.string());
    // Settings hold fractions of 1, the layer holds 0 to 255 with red first, so red 1 becomes 255.
    ASSERT_EQ(layer.colours().draw.at(1), cv::Scalar(255, 0, 0, 0));
    const auto saved = share.path() / "saved.yaml";
    layer.save_config(saved.string());
    const YAML::Node root = YAML::LoadFile(saved.string());
    EXPECT_EQ(root["linewidth"].as<int>(), 3);
    std::vector<std::int64_t> ids;
    for (const auto& entry : root["colors"]) ids.push_back(entry["id"].as<std::int64_t>());
    // The file named only 9 and 1. Saving fills in the other catalogue keys and sorts them, which
    // puts id 9 at index 6, the entry read below.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{-1, 0, 1, 2, 3, 4, 9}));
    EXPECT_FLOAT_EQ(root["colors"][6]["green"].as<float>(), 0.2f);
}

TEST_F(TagBoxLayerTest, TagsDrawInTheirLabelColour) {
    test::write_file_text(settings,
                          "linewidth: 3\ncolors:\n  - {id: -1, red: 0, green: 0, blue: 1}\n"
                          "  - {id: 2, red: 1, green: 0, blue: 0}\n");
    layer.reload_config(settings.string());
    struct Case {
        std::int64_t primary_id;
        cv::Vec4b colour;
    };
    // 5 is the last label of six, -1 unset and 99 outside the catalogue: all the last label's colour.
    for (const Case c : {Case{2, {255, 0, 0, 0}}, Case{5, {0, 0, 255, 0}}, Case{-1, {0, 0, 255, 0}},
                         Case{99, {0, 0, 255, 0}}}) {
        SCOPED_TRACE(c.primary_id);
        // A new backend for each case, since all the boxes share the same bounds and an earlier
        // one would lie on the same pixels.
        backend = std::make_shared<test::MockBackendClient>();
        TagBboxLayer one;
        std::string id = kCollection;
        std::shared_ptr<BaseBackendClient> base = backend;
        one.provide_service("collect_id", &id);
        one.provide_service("backend", &base);
        one.start();
        one.reload_config(settings.string());
        ASSERT_TRUE(backend->save_tag(make_tag(PortalBounds(25.0, 50.0, 1.1e9, 1.2e9, 0, 0), c.primary_id)));
        cv::Mat canvas = cv::Mat::zeros(200, 400, CV_8UC4);
        one.draw_spec(0, kView, nullptr, canvas, nullptr);
        // Vertical ascending: x 100..200, y 50..100; a three-pixel line along the top edge.
        EXPECT_EQ(canvas.at<cv::Vec4b>(50, 150), c.colour);
        // Row 75, column 150 is the middle of the box, far from the three-pixel lines around it,
        // so a filled box would fail here.
        EXPECT_EQ(canvas.at<cv::Vec4b>(75, 150), cv::Vec4b(0, 0, 0, 0)) << "inside stays clear";
    }
}

TEST_F(TagBoxLayerTest, BoxesFollowTheBackendAndTheClick) {
    layer.reload_config(settings.string());
    EXPECT_EQ(cv::countNonZero(drawn(draw())), 0);
    EXPECT_EQ(layer.boxes_drawn(), 0);

    // Added after the layer started: drawn on the next frame.
    const auto box = make_tag(PortalBounds(25.0, 50.0, 1.1e9, 1.2e9, 0, 0), 0);
    ASSERT_TRUE(backend->save_tag(box));
    // Outside the view: not drawn.
    ASSERT_TRUE(backend->save_tag(make_tag(PortalBounds(150.0, 160.0, 1.1e9, 1.2e9, 0, 0), 0)));
    EXPECT_GT(cv::countNonZero(drawn(draw())), 0);
    // The backend holds two tags, so the count covers boxes really drawn, not tags known.
    EXPECT_EQ(layer.boxes_drawn(), 1);

    // A tag narrower than a pixel is one line.
    ASSERT_TRUE(backend->save_tag(make_tag(PortalBounds(60.0, 80.0, 1.3e9, 1.3e9 + 100.0, 0, 0), 0)));
    const cv::Mat lines = drawn(draw());
    // The crop starts at column 250, beyond the first box, which ends at 200. Time 60 to 80 is
    // rows 120 to 160, hence a height of at least 40, while 100 Hz is a tiny fraction of a column.
    // The width limit of 5 leaves room around the default line of 2.
    const cv::Rect line = cv::boundingRect(lines(cv::Rect(250, 100, 150, 100)));
    EXPECT_LE(line.width, 5);
    EXPECT_GE(line.height, 40);

    struct Click {
        const char* name;
        ImVec2 at;  // in the view
        bool selects;
    };
    // The box spans x 100 to 200 and y 50 to 100, and its edges do not count as inside.
    for (const Click c : {Click{"on the left edge", {100, 75}, false}, Click{"on the top edge", {150, 50}, false},
                          Click{"outside", {50, 75}, false}, Click{"inside", {150, 75}, true}}) {
        SCOPED_TRACE(c.name);
        TagBboxLayer fresh;
        std::string id = kCollection;
        std::shared_ptr<BaseBackendClient> base = backend;
        fresh.provide_service("collect_id", &id);
        fresh.provide_service("backend", &base);
        fresh.start();
        MouseState mouse;
        mouse.set_view_origin(ImVec2(10, 10));
        // The view starts at (10, 10), so the left edge point (100, 75) is (110, 85) on screen. A
        // layer that forgot to subtract the origin would take that for a click inside and fail the
        // case.
        mouse.set_mouse_position(ImVec2(10 + c.at.x, 10 + c.at.y));
        mouse.set_released(true);
        cv::Mat canvas = cv::Mat::zeros(200, 400, CV_8UC4);
        // The tags were saved before this layer started, and a single draw must both pick them up
        // and handle the release.
        fresh.draw_spec(0, kView, &mouse, canvas, nullptr);
        EXPECT_EQ(fresh.selected_tag() != nullptr, c.selects);
        if (c.selects) EXPECT_EQ(fresh.selected_tag()->uuid, box->uuid);
    }
}

}  // namespace
}  // namespace telmora
