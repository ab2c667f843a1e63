// The spectral portal in a headless ImGui frame loop over a small local collection:
// layout, press ownership, knobs, clipped edges and the redraw protocol.

#include "client/portal/spectral_portal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>

#include <imgui_internal.h>

#include "client/backends/local_backend_client.h"
#include "client/overlays/builtin_overlays.h"
#include "common/config.h"
#include "tests/support/draw_data_images.h"
#include "tests/support/portal_over_collection.h"
#include "tests/support/test_tool.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

// A tool whose proposal and knob behaviour the test sets.
class ScriptedTool : public test::TestTool {
public:
    // A false deselect, the default, lets the tool keep the mouse when a knob changes; true makes
    // it give way to zoom-in, as the knob test below checks.
    explicit ScriptedTool(std::string id, bool deselect = false) : id_(std::move(id)), deselect_(deselect) {}
    const char* id() const override { return id_.c_str(); }
    const char* name() const override { return "T"; }
    const char* description() const override { return "scripted tool"; }
    bool deselect_on_knob_change() const override { return deselect_; }
    // Both draw calls funnel into propose(), so the tool behaves the same in either view and
    // leaves the images untouched.
    void draw_spec(const std::int32_t&, const PortalBounds&, MouseState* mouse, cv::Mat&,
                   PortalBounds* new_bounds) override {
        propose(mouse, new_bounds);
    }
    void draw_psd(const std::int32_t&, const PortalBounds&, MouseState* mouse, cv::Mat&,
                  PortalBounds* new_bounds) override {
        propose(mouse, new_bounds);
    }

    // Edits the offered bounds in place. While it is empty the tool proposes nothing.
    std::function<void(PortalBounds&)> proposal;
    // Counts draw calls that were given a mouse, not frames: a frame that hands the mouse to both
    // views adds two.
    int mouse_frames = 0;

private:
    void propose(MouseState* mouse, PortalBounds* new_bounds) {
        // Either pointer may be null. A null mouse is not counted, and null bounds leave the
        // proposal uncalled.
        if (mouse != nullptr) ++mouse_frames;
        if (proposal && new_bounds != nullptr) proposal(*new_bounds);
    }
    std::string id_;
    bool deselect_;
};

// Adds mouse scripts, knob activation and a configurable time direction to the collection fixture,
// whose open(), until_drawn() and frame() drive the portal one ImGui frame at a time.
class SpectralPortalTest : public test::PortalOverCollection {
protected:
    // A frame of a mouse script, with the view that should own the press after it.
    struct MouseStep {
        const char* name;
        ImVec2 position;
        bool down;
        // The id of the owning view, or 0 when no view owns a press.
        std::uint64_t owner;
        bool pressed;
    };
    // Plays the steps a frame each, checking after each which view owns the press.
    template <std::size_t N>
    void play(const MouseStep (&steps)[N]) {
        for (const MouseStep& s : steps) {
            SCOPED_TRACE(s.name);
            frame(s.position, s.down);
            EXPECT_EQ(mouse_.owner(), s.owner);
            EXPECT_EQ(mouse_.pressed(), s.pressed);
            // This holds on the release steps too: once frame() returns, the release is no longer
            // flagged, and only the cleared owner and pressed state show it.
            EXPECT_FALSE(mouse_.released());
        }
    }

    // Makes a knob widget active as a mouse press on it would, for the next frame.
    void activate_knob(const char* label) {
        // The lookup finds the window only after it has been begun once, so a frame has to be
        // drawn before this is called; window->ID is read straight away.
        ImGuiWindow* window = ImGui::FindWindowByName(kWindow);
        // ImGui derives an id by hashing the label with the parent's id as seed. The chain window,
        // ##controls, ##knob-controls, label has to match the nesting in the portal's panel, or
        // the id belongs to no widget and the press does nothing.
        const ImGuiID controls = ImHashStr("##controls", 0, window->ID);
        const ImGuiID knobs = ImHashStr("##knob-controls", 0, controls);
        const ImGuiID id = ImHashStr(label, 0, knobs);
        before_show_ = [id, window] {
            // Once the widget is active it is left alone, so repeated frames continue one press
            // instead of starting another.
            if (ImGui::GetActiveID() != id) {
                ImGui::SetActiveID(id, window);
                // ImGui's buttons and sliders follow the mouse only when the active id is marked
                // as coming from it, and buttons also check which mouse button holds them.
                ImGui::GetCurrentContext()->ActiveIdSource = ImGuiInputSource_Mouse;
                ImGui::GetCurrentContext()->ActiveIdMouseButton = ImGuiMouseButton_Left;
            }
        };
    }

    // Only writes the configuration. The tests call open() or reload_config() afterwards to bring
    // the new direction into the portal.
    void configure(std::int32_t direction) {
        share_.configure([direction](ConfigStruct& config) { config.client.portal.time_direction = direction; });
    }
};

TEST_F(SpectralPortalTest, EmptyRequestShowsTheWholeCollection) {
    // The first pair, 5.0 to 5.0, spans nothing, while 1.0 to 2.0 and 3.0 to 4.0 are proper
    // ranges. The whole request is still replaced, not just the empty pair.
    open(PortalBounds(5.0, 5.0, 1.0, 2.0, 3.0, 4.0));
    EXPECT_EQ(portal_->bounds(), whole());
    until_drawn();
    EXPECT_EQ(portal_->display_area()->bounds, whole());
    EXPECT_EQ(portal_->title(), made_.record->description + " - " + made_.basename + " - Grid");
}

TEST_F(SpectralPortalTest, ViewsAreStackedOrSideBySideByTheTimeDirection) {
    struct Case {
        std::int32_t direction;
        bool stacked;
    };
    // Bit 0 of the direction decides the layout: 0 and 6 have it clear and stack the views, 1 and
    // 3 have it set and place them side by side. The higher bits make no difference here.
    for (const Case c : {Case{0, true}, Case{1, false}, Case{6, true}, Case{3, false}}) {
        SCOPED_TRACE(c.direction);
        configure(c.direction);
        open();
        until_drawn();
        // The rectangles are empty until the views have been drawn, so until_drawn() has to come
        // before they are dereferenced.
        const auto spec = *spec_rect();
        const auto psd = *psd_rect();
        if (c.stacked) {
            EXPECT_EQ(spec.x, psd.x);
            // The one-pixel allowance accepts a PSD that starts right at the spectrogram's edge or
            // a fraction before it, but not one that overlaps by a full pixel.
            EXPECT_GT(psd.y, spec.y + spec.height - 1.0f);
            EXPECT_EQ(spec.width, psd.width);
        } else {
            EXPECT_EQ(spec.y, psd.y);
            EXPECT_GT(psd.x, spec.x + spec.width - 1.0f);
            EXPECT_EQ(spec.height, psd.height);
        }
        portal_.reset();
    }
}

TEST_F(SpectralPortalTest, PressBelongsToTheViewItStartedInUntilReleased) {
    open();
    until_drawn();
    const auto spec = *spec_rect();
    const auto psd = *psd_rect();
    // Dragging into the other view must not move the ownership, and the release clears it wherever
    // the mouse is. The second half repeats this from the PSD, so neither view is favoured.
    const MouseStep steps[] = {
        {"press in spectrogram", spec.at(0.5f, 0.5f), true, portal_->spec_view_id(), true},
        {"drag over PSD", psd.at(0.5f, 0.5f), true, portal_->spec_view_id(), true},
        {"release over PSD", psd.at(0.5f, 0.5f), false, 0, false},
        {"press in PSD", psd.at(0.3f, 0.3f), true, portal_->psd_view_id(), true},
        {"drag over spectrogram", spec.at(0.5f, 0.5f), true, portal_->psd_view_id(), true},
        {"release", spec.at(0.5f, 0.5f), false, 0, false},
    };
    play(steps);
    // The drag of the first press followed the mouse over the PSD view.
    frame(spec.at(0.25f, 0.25f), true);
    frame(psd.at(0.5f, 0.5f), true);
    EXPECT_NEAR(mouse_.drag_position().x, psd.at(0.5f, 0.5f).x, 0.5f);
    // ImGui floors the mouse position to whole pixels.
    EXPECT_EQ(mouse_.press_position().x, std::floor(spec.at(0.25f, 0.25f).x));
}

TEST_F(SpectralPortalTest, PressReleasedOutsideTheWindowEndsTheDrag) {
    open();
    until_drawn();
    const auto spec = *spec_rect();
    const auto psd = *psd_rect();
    const ImVec2 outside(1000.0f, 700.0f);  // beyond the 800 x 600 window
    // The fourth step matters most: coming back with the button up must neither resume the old
    // press nor start one, and only the next press gives the PSD ownership.
    const MouseStep steps[] = {
        {"press in spectrogram", spec.at(0.5f, 0.5f), true, portal_->spec_view_id(), true},
        {"drag out of the window", outside, true, portal_->spec_view_id(), true},
        {"release out of the window", outside, false, 0, false},
        {"mouse back over the PSD, button up", psd.at(0.5f, 0.5f), false, 0, false},
        {"press in PSD", psd.at(0.5f, 0.5f), true, portal_->psd_view_id(), true},
        {"release in PSD", psd.at(0.5f, 0.5f), false, 0, false},
    };
    play(steps);
    // The drag followed the mouse out of the window while the button was held.
    frame(spec.at(0.5f, 0.5f), true);
    frame(outside, true);
    EXPECT_NEAR(mouse_.drag_position().x, outside.x, 0.5f);
    EXPECT_NEAR(mouse_.drag_position().y, outside.y, 0.5f);
    frame(outside, false);
}

TEST_F(SpectralPortalTest, ToolRequestBeyondTheCollectionReportsTheClippedEdges) {
    open();
    until_drawn();
    auto tool = std::make_shared<ScriptedTool>("com.test.stretch");
    portal_->renderer().add_overlay(tool);
    // The tool is selected by its id, so the overlay has to be added first.
    portal_->renderer().set_tool("com.test.stretch");
    const PortalBounds extent = whole();
    // Oversteps the collection by 100 at both time ends and leaves frequency and power alone, so
    // just the two time edges should report clipping.
    tool->proposal = [extent](PortalBounds& b) {
        b.time_min = extent.time_min - 100.0;
        b.time_max = extent.time_max + 100.0;
    };
    std::array<double, 6> before{};
    // The times are saved because the check below looks for a change against them, not for a
    // particular value.
    for (int code = 0; code < 6; ++code) before[code] = portal_->renderer().clipped_edge_time(code);
    const auto spec = *spec_rect();
    frame(spec.at(0.5f, 0.5f), true);
    frame(spec.at(0.6f, 0.6f), false);
    for (int code = 0; code < 6; ++code) {
        // Codes 2 and 3 are the time edges here. The other four must keep their old times, which
        // shows that clipping is reported edge by edge.
        const bool clipped = code == 2 || code == 3;
        EXPECT_EQ(portal_->renderer().clipped_edge_time(code) != before[code], clipped) << code;
    }
    // The view already showed the whole collection, so clipping brings it back to where it was;
    // the edge times are the only sign that the request went further.
    EXPECT_EQ(portal_->bounds().time_min, extent.time_min);
    EXPECT_EQ(portal_->bounds().time_max, extent.time_max);
}

TEST_F(SpectralPortalTest, PowerOnlyChangeRecoloursWithoutANewDisplayArea) {
    open();
    until_drawn();
    frame();
    ASSERT_FALSE(portal_->bounds_changed());
    PortalBounds dimmer = portal_->bounds();
    dimmer.power_max -= 10.0;
    portal_->request_bounds(dimmer);
    // Power only affects how values map to colours, so the current display area is kept and just
    // flagged for redraw. The next frame applies the new limit and clears the flag.
    EXPECT_FALSE(portal_->bounds_changed());
    EXPECT_TRUE(portal_->display_area()->redraw);
    frame();
    EXPECT_EQ(portal_->display_area()->bounds.power_max, dimmer.power_max);
    EXPECT_FALSE(portal_->display_area()->redraw);

    PortalBounds narrower = portal_->bounds();
    // Halving the time span is the contrast: other data must be shown, so recolouring is not
    // enough and a new display area is asked for.
    narrower.time_max = narrower.time_min + (narrower.time_max - narrower.time_min) / 2.0;
    portal_->request_bounds(narrower);
    EXPECT_TRUE(portal_->bounds_changed());
}

TEST_F(SpectralPortalTest, PowerSlidersStayOneDecibelApart) {
    open();
    until_drawn();
    struct Case {
        const char* slider;
        float mouse_x;
    };
    // Each slider is dragged far past the opposite end, the minimum to the right and the maximum
    // to the left, so without a limit the two would meet or cross.
    for (const Case c : {Case{"##min_power_slider", 5000.0f}, Case{"##max_power_slider", -5000.0f}}) {
        SCOPED_TRACE(c.slider);
        activate_knob(c.slider);
        frame(ImVec2(c.mouse_x, 100.0f), true);
        before_show_ = nullptr;
        frame();
        frame();
        const PortalBounds shown = portal_->display_area()->bounds;
        EXPECT_NEAR(shown.power_max - shown.power_min, 1.0, 1e-9);
        // Restores the full range for the next case. Otherwise the maximum slider would start 1 dB
        // from the minimum and the check would pass without it moving.
        portal_->request_bounds(whole());
        frame();
    }
}

TEST_F(SpectralPortalTest, KnobChangeHandsTheMouseBackToZoomInWhenTheToolAsks) {
    open();
    until_drawn();
    // Carries the built-in zoom-in tool's id, which is what the portal must switch to when the
    // tagger gives way.
    auto zoom_in = std::make_shared<ScriptedTool>(kZoomInToolId);
    auto tagger = std::make_shared<ScriptedTool>("com.test.tagger", true);
    portal_->renderer().add_overlay(zoom_in);
    portal_->renderer().add_overlay(tagger);
    portal_->renderer().set_tool("com.test.tagger");
    const PortalBounds before = portal_->bounds();
    activate_knob("##dec-power");
    frame(ImVec2(10.0f, 10.0f), true);
    before_show_ = nullptr;
    EXPECT_EQ(portal_->renderer().active_tool_id(), kZoomInToolId);
    // Confirms that the knob really changed the bounds, so the switch of tools above follows from
    // a knob change.
    EXPECT_GT(portal_->bounds().power_min, before.power_min);

    // A tool that keeps its place through knob changes stays active.
    auto sticky = std::make_shared<ScriptedTool>("com.test.sticky");
    portal_->renderer().add_overlay(sticky);
    portal_->renderer().set_tool("com.test.sticky");
    activate_knob("##dec-power");
    frame(ImVec2(10.0f, 10.0f), true);
    before_show_ = nullptr;
    EXPECT_EQ(portal_->renderer().active_tool_id(), "com.test.sticky");
}

TEST_F(SpectralPortalTest, DirectionChangeAsksForANewDisplayArea) {
    open();
    until_drawn();
    frame();
    ASSERT_FALSE(portal_->bounds_changed());
    // Reloading an unchanged configuration must not cost a new display area.
    portal_->reload_config();
    EXPECT_FALSE(portal_->bounds_changed());
    configure(2);
    portal_->reload_config();
    EXPECT_TRUE(portal_->bounds_changed());
    // The area carries the new direction as soon as the configuration is reloaded, while the
    // request for a new area stays pending until the next frame.
    EXPECT_EQ(portal_->display_area()->time_direction, 2);
    frame();
    EXPECT_FALSE(portal_->bounds_changed());
}

TEST_F(SpectralPortalTest, NoMouseStateDrawsBothViewsWithoutInput) {
    open();
    auto tool = std::make_shared<ScriptedTool>("com.test.watch");
    portal_->renderer().add_overlay(tool);
    portal_->renderer().set_tool("com.test.watch");
    ASSERT_TRUE(test::wait_until([&] {
        // The frame is built by hand so that show() can be given a null mouse.
        imgui_.new_frame(1.0f / 60.0f);
        imgui_.begin_window(kWindow, ImVec2(800.0f, 600.0f));
        portal_->show(nullptr);
        ImGui::End();
        imgui_.end_frame();
        return spec_rect() && psd_rect();
    }));
    // The tool is the active one, yet neither of its draw calls was handed a mouse.
    EXPECT_EQ(tool->mouse_frames, 0);
}

class SpectralPortalSpoiledTileTest : public SpectralPortalTest {
protected:
    test::SpectrogramCollectionOptions collection_options() const override {
        test::SpectrogramCollectionOptions options;
        // Spoils a single tile, which is why the panel is expected to count exactly 1.
        options.spoiled_tiles = {{1, 2}};
        return options;
    }
};

TEST_F(SpectralPortalSpoiledTileTest, ControlPanelCountsUnavailableTiles) {
    open();
    // The count rises only once the spoiled tile has been tried, which may take several frames.
    ASSERT_TRUE(test::wait_until([&] {
        frame();
        return portal_->assembler().tiles_unavailable() > 0;
    }));
    // The frame's texts, as ImGui renders them.
    imgui_.new_frame(1.0f / 60.0f);
    imgui_.begin_window(kWindow, ImVec2(800.0f, 600.0f));
    // Logging starts inside the begun window and before show(), so it catches the panel's texts as
    // they are rendered.
    ImGui::LogToBuffer();
    portal_->show(&mouse_);
    // Copied before LogFinish(), which empties the buffer.
    const std::string texts = ImGui::GetCurrentContext()->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    imgui_.end_frame();
    EXPECT_NE(texts.find("1 tiles unavailable"), std::string::npos) << texts;
}

TEST_F(SpectralPortalTest, ControlPanelShowsNoCountWhileAllTilesAreUsable) {
    open();
    until_drawn();
    imgui_.new_frame(1.0f / 60.0f);
    imgui_.begin_window(kWindow, ImVec2(800.0f, 600.0f));
    ImGui::LogToBuffer();
    portal_->show(&mouse_);
    const std::string texts = ImGui::GetCurrentContext()->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    imgui_.end_frame();
    // Proves that the panel's texts were captured; with an empty log the next check would pass for
    // no reason.
    EXPECT_NE(texts.find("Max Power"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("tiles unavailable"), std::string::npos) << texts;
}

TEST(SpectralPortalIds, ViewIdsAreFnv1aOfTheTitles) {
    EXPECT_EQ(SpectralPortal::view_id(""), 14695981039346656037ull);
    // One byte takes one round: the 64-bit offset basis xor 0x61, then times the prime
    // 0x100000001b3, modulo 2^64. Multiplying before the xor, as FNV-1 does, would give another
    // value.
    EXPECT_EQ(SpectralPortal::view_id("a"), 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace telmora
