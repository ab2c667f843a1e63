// The portal's display additions in a headless ImGui frame loop over a small local
// collection: "Auto" and the colour range kept per collection, the PSD's own range under the
// tools, the stored colour map, the colour bar beside the spectrogram and "Export view".

#include "client/portal/spectral_portal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>

#include <imgui_internal.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/backends/local_backend_client.h"
#include "client/overlays/axes_layer.h"
#include "client/overlays/colour_bar.h"
#include "client/portal/colormap_lut.h"
#include "client/portal/colour_range_estimate.h"
#include "common/config.h"
#include "tests/support/draw_data_images.h"
#include "tests/support/portal_over_collection.h"
#include "tests/support/test_tool.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// A tool that proposes what the test sets, in the view it is pressed in.
class ProposingTool : public test::TestTool {
public:
    const char* id() const override { return "com.test.proposing"; }
    const char* name() const override { return "P"; }
    const char* description() const override { return "proposes"; }
    // Records the bounds on every call, gesture or not, but runs the proposal only when the portal
    // passes both a mouse state and a place for new bounds. Changes made to new_bounds are the
    // tool's request for a new view.
    void draw_psd(const std::int32_t&, const PortalBounds& bounds, MouseState* mouse, cv::Mat&,
                  PortalBounds* new_bounds) override {
        psd_bounds_seen = bounds;
        if (mouse != nullptr && new_bounds != nullptr && proposal) proposal(*new_bounds);
    }

    // Empty until a test sets it, and an empty function counts as false in the check above, so the
    // tool then proposes nothing.
    std::function<void(PortalBounds&)> proposal;
    PortalBounds psd_bounds_seen;
};

class PortalDisplayTest : public test::PortalOverCollection {
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so no test runs without its
    // font files.
    void SetUp() override {
        PortalOverCollection::SetUp();
        ASSERT_TRUE(write_font_files(share_.path()));
    }

    test::SpectrogramCollectionOptions collection_options() const override {
        test::SpectrogramCollectionOptions options;
        options.noise_db = 3.0;
        return options;
    }

    // A new portal, drawn.
    void open(const PortalBounds& requested = PortalBounds()) {
        // Tests call this again within one body to get a new portal over the same share, so what
        // it shows then must come from what was stored.
        PortalOverCollection::open(requested);
        until_drawn();
        frame();
    }

    // Clicks a display control: the controls stand in one row right above the spectrogram.
    bool click_control(const char* label) {
        // The window must already have been drawn by an earlier frame, because its ID seeds the
        // hash below.
        ImGuiWindow* window = ImGui::FindWindowByName(kWindow);
        // Rebuilds the control's ImGui ID by hand: the window's ID seeds the hash of the row's
        // scope, which seeds the hash of the label. If the control moves to another ID scope or
        // its label changes, the sweep below finds nothing.
        const ImGuiID id = ImHashStr(label, 0, ImHashStr("##display-controls", 0, window->ID));
        const auto spec = rect_of(portal_->spec_texture());
        if (!spec) return false;
        // Middle of the control row, counted up from the spectrogram's top edge. With the top at
        // 100, a spacing of 4 and a frame height of 19, y is 100 - 4 - 9.5 = 86.5.
        const float y = spec->y - ImGui::GetStyle().ItemSpacing.y - 0.5f * ImGui::GetFrameHeight();
        // Sweeps the row from x = 2 to 798 in steps of 4 pixels, so the test needs no knowledge of
        // the controls' order or widths.
        for (float x = 2.0f; x < 800.0f; x += 4.0f) {
            frame(ImVec2(x, y));
            if (ImGui::GetCurrentContext()->HoveredId != id) continue;
            // ImGui buttons act on release over the item they were pressed on, so press and
            // release need a frame each at the same spot. The further frame lets the click's
            // effect reach the portal.
            frame(ImVec2(x, y), true);
            frame(ImVec2(x, y), false);
            frame();
            return true;
        }
        return false;
    }

    PowerRange shown_range() const {
        const PortalBounds b = portal_->bounds();
        return {b.power_min, b.power_max};
    }
};

TEST_F(PortalDisplayTest, AutoSetsTheColourRangeWhichTheCollectionKeeps) {
    open();
    const PowerRange opened = shown_range();
    std::optional<PowerRange> expected;
    {
        // The estimate is taken before the click from the spectrum and mask on display. The inner
        // block releases the mutex before click_control runs more frames.
        const auto& area = portal_->display_area();
        std::lock_guard lock(area->mutex);
        expected = visible_colour_range(area->spectrum, area->mask);
    }
    ASSERT_TRUE(expected);
    ASSERT_TRUE(click_control("Auto"));
    EXPECT_DOUBLE_EQ(shown_range().low, expected->low);
    EXPECT_DOUBLE_EQ(shown_range().high, expected->high);
    // Shows that the click changed something, since the checks above would also pass if the
    // opening range already equalled the estimate.
    EXPECT_NE(shown_range().high, opened.high);
    frame();
    EXPECT_EQ(portal_->display_area()->bounds.power_max, expected->high) << "the pictures follow";

    // Opening the collection again: in a new portal, and by the application's request for
    // the whole collection.
    open();
    EXPECT_DOUBLE_EQ(shown_range().low, expected->low);
    EXPECT_DOUBLE_EQ(shown_range().high, expected->high);
    // The request carries power limits of its own, yet the kept range must replace them while the
    // time limits are taken from the request.
    portal_->request_bounds(whole());
    frame();
    EXPECT_DOUBLE_EQ(shown_range().low, expected->low);
    EXPECT_DOUBLE_EQ(shown_range().high, expected->high);
    EXPECT_EQ(portal_->bounds().time_max, whole().time_max) << "the rest of the request holds";
}

TEST_F(PortalDisplayTest, OpeningWithoutAKeptRangeTakesTheRequestsAndWritesNothing) {
    const fs::path file = share_.path() / "plugins" / "explorer" / "overlay" / "config" / kDisplaySettingsFile;
    // A requested range only 10 wide differs from the whole collection's, so a portal that mistook
    // a request for a user's choice would have something to store.
    PortalBounds dim = whole();
    dim.power_max = dim.power_min + 10.0;
    open(dim);
    // Several frames give a delayed write the chance to happen before the file is looked for.
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_FALSE(fs::exists(file)) << "nothing the user chose";
    portal_->request_bounds(whole());
    frame();
    EXPECT_EQ(shown_range().high, whole().power_max);
}

// Over a PSD with a range of its own a gesture moves frequency only; once the PSD follows
// the colour range, a gesture over it sets that range (and the choice is kept).
TEST_F(PortalDisplayTest, PsdGesturesSetTheColourRangeOnlyWhenThePsdFollowsIt) {
    open();
    auto tool = std::make_shared<ProposingTool>();
    portal_->renderer().add_overlay(tool);
    portal_->renderer().set_tool(tool->id());
    const PortalBounds start = portal_->bounds();
    // The limits derive from the captured start, not from the current view. If start spans 0 to
    // 100 in frequency and -100 to -20 in power, the result is 0 to 50 and -95 to -25.
    tool->proposal = [start](PortalBounds& b) {
        b.freq_max = b.freq_min + (start.freq_max - start.freq_min) / 2.0;
        b.power_min = start.power_min + 5.0;
        b.power_max = start.power_max - 5.0;
    };
    const struct {
        const char* name;
        bool follows;
    } cases[] = {{"own range", false}, {"following the colour range", true}};
    // The order matters: the second case switches following on and leaves it on, which the
    // reopened portal at the end relies on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.follows) {
            ASSERT_TRUE(click_control("PSD follows colour range"));
            frame();
        }
        ASSERT_EQ(portal_->display_area()->psd_follows_colour_range, c.follows);
        frame();
        const PortalBounds psd_shown = portal_->renderer().psd_bounds();
        const PortalBounds before = portal_->bounds();
        if (c.follows) {
            EXPECT_EQ(psd_shown.power_max, before.power_max);
        } else {
            EXPECT_NE(psd_shown.power_max, before.power_max) << "the PSD has its own power axis";
        }
        const auto psd = *rect_of(portal_->psd_texture());
        frame(psd.at(0.5f, 0.5f), true);
        frame(psd.at(0.6f, 0.6f), false);
        frame();
        // The tool must be handed the PSD's own bounds, whose power axis differs from the portal's
        // in the first case.
        EXPECT_EQ(tool->psd_bounds_seen.power_max, portal_->renderer().psd_bounds().power_max);
        const PortalBounds after = portal_->bounds();
        EXPECT_LT(after.freq_max - after.freq_min, before.freq_max - before.freq_min) << "frequency zoomed";
        if (c.follows) {
            EXPECT_DOUBLE_EQ(after.power_min, start.power_min + 5.0);
            EXPECT_DOUBLE_EQ(after.power_max, start.power_max - 5.0);
        } else {
            EXPECT_EQ(after.power_min, before.power_min);
            EXPECT_EQ(after.power_max, before.power_max);
        }
        // Restores the full frequency span for the next case. The proposal always asks for half of
        // the starting width, so from an already halved view the width would not shrink and the
        // zoom check would fail.
        portal_->request_bounds(whole());
        frame();
    }
    portal_->renderer().set_tool("com.telmora.zoom_in");
    open();
    EXPECT_TRUE(portal_->display_area()->psd_follows_colour_range) << "kept for the collection";
}

TEST_F(PortalDisplayTest, AStoredColourMapWinsOverTheConfiguredOne) {
    const fs::path folder = share_.path() / "plugins" / "explorer" / "overlay" / "config";
    fs::create_directories(folder);
    // An empty string means the save succeeded. The entry holds colour map 2 and no range, and is
    // written before the portal opens.
    ASSERT_EQ(DisplaySettingsFile(folder / kDisplaySettingsFile)
                  .save_collection(made_.basename, CollectionDisplaySettings{std::nullopt, 2, false}),
              "");
    // The configured map differs from the stored 2, so the checks can tell which one won, also
    // after the configuration is reloaded.
    share_.configure([](ConfigStruct& config) { config.client.portal.colormap = 16; });
    open();
    EXPECT_EQ(portal_->display_area()->colormap, 2);
    portal_->reload_config();
    EXPECT_EQ(portal_->display_area()->colormap, 2);
    EXPECT_EQ(shown_range().high, whole().power_max) << "no range kept: the request's";
}

TEST_F(PortalDisplayTest, ColourBarStandsBesideTheSpectrogramAndTheExportShowsWhatIsDrawn) {
    // Direction 0 puts the PSD below the spectrogram, direction 1 to the right of the colour bar.
    // Each pass configures the share first and then opens a new portal.
    for (const std::int32_t direction : {0, 1}) {
        SCOPED_TRACE(direction);
        share_.configure([direction](ConfigStruct& config) { config.client.portal.time_direction = direction; });
        open();
        const auto spec = *rect_of(portal_->spec_texture());
        const auto bar = rect_of(portal_->display().colour_bar_texture());
        ASSERT_TRUE(bar);
        EXPECT_EQ(bar->y, spec.y);
        EXPECT_EQ(bar->height, spec.height);
        // The one-pixel allowance absorbs rounding in the layout positions.
        EXPECT_GT(bar->x, spec.x + spec.width - 1.0f);
        const auto psd = *rect_of(portal_->psd_texture());
        if (direction == 0) {
            EXPECT_EQ(psd.width, spec.width) << "frequency lines up under the bar's room";
        } else {
            EXPECT_GT(psd.x, bar->x + bar->width - 1.0f);
        }

        const fs::path file = share_.path() / "view.png";
        ASSERT_EQ(portal_->export_view(file), "");
        const cv::Mat exported = cv::imread(file.string());
        const cv::Mat* spectrogram = portal_->renderer().spec_image();
        const cv::Mat* psd_picture = portal_->renderer().psd_image();
        cv::Mat spec_bgr;
        cv::Mat psd_bgr;
        // imread returns three-channel BGR while the drawn pictures are RGBA, so they are
        // converted before being compared.
        cv::cvtColor(*spectrogram, spec_bgr, cv::COLOR_RGBA2BGR);
        cv::cvtColor(*psd_picture, psd_bgr, cv::COLOR_RGBA2BGR);
        ASSERT_FALSE(exported.empty());
        // NORM_INF is the largest difference in any channel of any pixel, so 0.0 demands an exact
        // copy.
        EXPECT_EQ(cv::norm(exported(cv::Rect(cv::Point(0, 0), spec_bgr.size())), spec_bgr, cv::NORM_INF), 0.0);
        // With a spectrogram 600 wide and 400 high and a bar of 60, the PSD starts at (0, 400) for
        // direction 0 and at (660, 0) for direction 1.
        const cv::Point psd_at = direction == 0 ? cv::Point(0, spec_bgr.rows)
                                                : cv::Point(spec_bgr.cols + static_cast<int>(bar->width), 0);
        EXPECT_EQ(cv::norm(exported(cv::Rect(psd_at, psd_bgr.size())), psd_bgr, cv::NORM_INF), 0.0);
        // The bar's strip runs from the colour map's highest colour down to its lowest.
        const auto axes = portal_->renderer().overlay_map().at("com.telmora.axes");
        const auto dims = dynamic_cast<const AxesLayer&>(*axes).tick_dimens();
        ASSERT_TRUE(dims);
        const cv::Range strip = colour_bar_strip_rows(spec_bgr.rows, *dims);
        ASSERT_FALSE(strip.empty());
        const cv::Mat lut = make_colormap_lut(portal_->display_area()->colormap);
        // The table holds RGB, so the channels are swapped to match the exported BGR pixels.
        const auto bgr = [&](int level) {
            const cv::Vec3b rgb = lut.at<cv::Vec3b>(level, 0);
            return cv::Vec3b(rgb[2], rgb[1], rgb[0]);
        };
        const int middle = spec_bgr.cols + static_cast<int>(bar->width) / 2;
        // The range is half-open: start is the strip's top row and end - 1 its bottom row.
        EXPECT_EQ(exported.at<cv::Vec3b>(strip.start, middle), bgr(255));
        EXPECT_EQ(exported.at<cv::Vec3b>(strip.end - 1, middle), bgr(0));
        // The whole bar, its labels included, stands right of the spectrogram as drawn on screen.
        const PortalBounds shown = portal_->display_area()->bounds;
        const cv::Mat& drawn_bar = portal_->display().colour_bar(
            spec_bgr.rows, portal_->display_area()->colormap, PowerRange{shown.power_min, shown.power_max}, dims);
        // Sizes must agree before the comparison below, as cv::norm throws on arrays of different
        // sizes.
        ASSERT_EQ(drawn_bar.cols, static_cast<int>(bar->width));
        cv::Mat bar_bgr;
        cv::cvtColor(drawn_bar, bar_bgr, cv::COLOR_RGBA2BGR);
        EXPECT_EQ(cv::norm(exported(cv::Rect(cv::Point(spec_bgr.cols, 0), bar_bgr.size())), bar_bgr, cv::NORM_INF),
                  0.0);
    }
}

}  // namespace
}  // namespace telmora
