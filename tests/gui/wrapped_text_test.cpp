/*
 * Draws wrapped_text in ImGui windows without a screen and measures where the text landed. Each
 * row of the table names a host window, a display size and a text; draw_once builds that window
 * for one frame and returns the rectangles, and the test repeats this until the layout has
 * settled, then judges the last frame. The text has to stay inside window and display without
 * shrinking to a narrow column, and a window that sizes itself must stay on the display and within
 * a readable line width.
 */
#include "common/gui/wrapped_text.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "tests/support/headless_imgui.h"

namespace telmora::gui {
namespace {

const char* const kAudioError =
    "No audio playback: Cannot open audio playback device: ALSA: Couldn't open audio device: No such file or "
    "directory";
const char* const kMissingBackend =
    "This backend is missing (was this an external hard drive?). You can remove it from your config, but if there "
    "were associated files, there's no way for this app to delete them right now.";
// Holds no blank, so wrapping at blanks alone can't fit it into a display 300 wide; the word
// itself has to break.
const char* const kLongPath =
    "/home/observer/data/recordings/2023/blc00_guppi_60000_43200_DEMO_0001.0000.raw.part/with/a/folder/name/"
    "that/goes/on/and/on/without/any/blank";

enum class Host { auto_resize_modal, fixed_window, tooltip };

struct WrapCase {
    const char* name;
    Host host;
    ImVec2 display;
    float fixed_width;  // fixed_window only
    bool after_button;  // the text follows a button on its line
    const char* text;
    int first_frame = 0;  // the text shows from this frame on, as an error after a click
};

// Where one frame put the text and its window.
struct Drawn {
    ImRect text;
    ImRect window;
    float content_right = 0.0f;
};

Drawn draw_once(const WrapCase& c, int frame) {
    // If the text isn't drawn in this frame, drawn.text keeps zero width, which the caller's
    // ASSERT_GT turns into a failure.
    Drawn drawn;
    const auto body = [&] {
        if (c.after_button) {
            ImGui::Button("Play");
            ImGui::SameLine();
        }
        if (frame >= c.first_frame) {
            wrapped_text(ImVec4(1.0f, 0.0f, 0.0f, 1.0f), c.text);
            // Read before the OK button, which becomes the last item and would replace these
            // rectangles.
            drawn.text = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        }
        ImGui::Button("OK");
        const ImGuiWindow* window = ImGui::GetCurrentWindow();
        drawn.window = window->Rect();
        drawn.content_right = window->Pos.x + window->Size.x - ImGui::GetStyle().WindowPadding.x;
    };
    switch (c.host) {
        case Host::auto_resize_modal:
            ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoSavedSettings);
            // OpenPopup and BeginPopupModal have to run inside the same window, as the popup's id
            // is built from it. The popup stays open across frames, so one call is enough.
            if (!ImGui::IsPopupOpen("Error")) ImGui::OpenPopup("Error");
            if (ImGui::BeginPopupModal("Error", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
                body();
                ImGui::EndPopup();
            }
            ImGui::End();
            break;
        case Host::fixed_window:
            ImGui::SetNextWindowPos(ImVec2(10.0f, 10.0f));
            ImGui::SetNextWindowSize(ImVec2(c.fixed_width, 300.0f));
            ImGui::Begin("fixed", nullptr, ImGuiWindowFlags_NoSavedSettings);
            body();
            ImGui::End();
            break;
        case Host::tooltip:
            ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoSavedSettings);
            ImGui::BeginTooltip();
            body();
            ImGui::EndTooltip();
            ImGui::End();
            break;
    }
    return drawn;
}

class WrappedText : public testing::TestWithParam<WrapCase> {};

TEST_P(WrappedText, StaysInsideItsWindowAndTheWindowOnTheDisplay) {
    const WrapCase& c = GetParam();
    test::HeadlessImGui gui;
    ImGui::GetIO().DisplaySize = c.display;
    // A tooltip follows the mouse, and 20 pixels from the right edge leave it no room on that
    // side. Set before the first new_frame, since ImGui reads its input as a frame starts.
    ImGui::GetIO().MousePos = ImVec2(c.display.x - 20.0f, 20.0f);
    Drawn drawn;
    // Windows that size themselves settle within a few frames.
    for (int frame = 0; frame < c.first_frame + 4; ++frame) {
        gui.new_frame(1.0f / 60.0f);
        // With first_frame at 3 this runs frames 0 to 6: three in which the modal holds just its
        // button, then four with the text.
        drawn = draw_once(c, frame);
        gui.end_frame();
    }
    ASSERT_GT(drawn.text.GetWidth(), 0.0f);
    EXPECT_LE(drawn.text.Max.x, drawn.content_right + 0.5f) << "the text runs past its window";
    // For the window 900 wide on a display 600 wide, content_right lies past the display's edge,
    // so this is the check that binds.
    EXPECT_LE(drawn.text.Max.x, c.display.x) << "the text runs past the display";
    // The fixed window is left out, since its width comes from the table and may exceed the
    // display.
    if (c.host != Host::fixed_window) {
        EXPECT_GE(drawn.window.Min.x, 0.0f);
        EXPECT_LE(drawn.window.Max.x, c.display.x + 0.5f) << "the window runs past the display";
    }
    // Wrapped, not squeezed into a column a few letters wide.
    EXPECT_GE(drawn.text.GetWidth(), std::min(200.0f, ImGui::CalcTextSize(c.text).x - 1.0f));
    if (c.host != Host::fixed_window) {
        // A window that sizes itself is no wider than a readable line.
        const float padding = ImGui::GetStyle().WindowPadding.x;
        EXPECT_LE(drawn.window.GetWidth(), kReadableLineEms * ImGui::GetFontSize() + 2.0f * padding + 1.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrappedText,
    testing::Values(WrapCase{"ModalOnAWideDisplay", Host::auto_resize_modal, {1280, 800}, 0, false, kMissingBackend},
                    WrapCase{"ModalOnANarrowDisplay", Host::auto_resize_modal, {300, 400}, 0, false, kMissingBackend},
                    WrapCase{"ModalWithAWordLongerThanTheLine", Host::auto_resize_modal, {300, 400}, 0, false,
                             kLongPath},
                    WrapCase{"ErrorAppearingInAnOpenModal", Host::auto_resize_modal, {600, 400}, 0, false, kAudioError,
                             3},
                    WrapCase{"BesideButtonsInASizedPopup", Host::fixed_window, {1280, 800}, 400, true, kAudioError},
                    WrapCase{"SizedWindowWiderThanTheDisplay", Host::fixed_window, {600, 400}, 900, true, kAudioError},
                    WrapCase{"TooltipNearTheDisplaysEdge", Host::tooltip, {500, 400}, 0, false, kMissingBackend}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WrappedText, ShortTextStaysOnOneLine) {
    test::HeadlessImGui gui;
    gui.new_frame(1.0f / 60.0f);
    gui.begin_window("fixed", ImVec2(400.0f, 300.0f));
    wrapped_text("Saved.");
    EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().y, ImGui::GetTextLineHeight());
    EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().x, ImGui::CalcTextSize("Saved.").x);
    ImGui::End();
    gui.end_frame();
}

}  // namespace
}  // namespace telmora::gui
