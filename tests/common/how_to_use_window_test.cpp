/*
 * Drives the how-to-use modal through headless ImGui frames and checks when it appears, its size,
 * its section headers and its OK button. Each frame sets the mouse, draws a host window and calls
 * show_how_to_use, which clears the caller's open flag once OK is clicked. Items are located by
 * moving the mouse over the modal until ImGui reports the wanted ID as hovered.
 */
#include "common/gui/how_to_use_window.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string>

#include "common/strings.h"
#include "tests/support/headless_imgui.h"

namespace telmora {
namespace {

// ImGui hashes the whole label, including leading spaces and the part after ##, so lookups must
// repeat these headings exactly.
YAML::Node two_sections() {
    return YAML::Load(
        "- {heading: 'Quick Start##howto', body: 'Open a backend.'}\n"
        "- {heading: '  Portals##howto', body: '* drag to zoom'}\n");
}

class HowToUse : public testing::Test {
protected:
    void frame(bool& open, const YAML::Node& sections, std::optional<ImVec2> mouse = std::nullopt, bool down = false) {
        ImGuiIO& io = ImGui::GetIO();
        // Mouse input is set before new_frame, which processes it. ImGui takes -FLT_MAX as no
        // mouse, so nothing is hovered by default.
        io.MousePos = mouse.value_or(ImVec2(-FLT_MAX, -FLT_MAX));
        io.MouseDown[0] = down;
        imgui_.new_frame(1.0f / 60.0f);
        imgui_.begin_window("main", ImVec2(800.0f, 600.0f));
        show_how_to_use(open, sections, *strings_);
        ImGui::End();
        imgui_.end_frame();
    }

    // Hovers the modal row by row until the item with `label` reports the hover.
    std::optional<ImVec2> find(bool& open, const YAML::Node& sections, const char* label) {
        ImGuiWindow* modal = ImGui::FindWindowByName("How to use");
        if (modal == nullptr) return std::nullopt;
        // The label is hashed with the modal's own ID as seed, so this matches items placed
        // directly in the modal.
        const ImGuiID id = modal->GetIDNoKeepAlive(label);
        for (float y = modal->Pos.y; y < modal->Pos.y + modal->Size.y; y += 4.0f) {
            for (float x = modal->Pos.x; x < modal->Pos.x + 200.0f; x += 8.0f) {
                // Hover is decided while items are submitted, so each probed point costs a whole
                // frame.
                frame(open, sections, ImVec2(x, y));
                if (ImGui::GetCurrentContext()->HoveredId == id) return ImVec2(x, y);
            }
        }
        return std::nullopt;
    }

    test::HeadlessImGui imgui_;
    std::shared_ptr<Strings> strings_ = make_english_strings();
};

TEST_F(HowToUse, ClosedFlagDrawsNothing) {
    bool open = false;
    frame(open, two_sections());
    const ImGuiWindow* modal = ImGui::FindWindowByName("How to use");
    EXPECT_TRUE(modal == nullptr || !modal->Active);
}

TEST_F(HowToUse, OpensAsAModalOfFontSizedExtent) {
    bool open = true;
    frame(open, two_sections());
    frame(open, two_sections());
    const ImGuiWindow* modal = ImGui::FindWindowByName("How to use");
    ASSERT_NE(modal, nullptr);
    EXPECT_TRUE(modal->Active);
    EXPECT_TRUE(modal->Flags & ImGuiWindowFlags_Modal);
    const float font = ImGui::GetFontSize();
    // The extent scales with the font: at 13 px it is 585 by 520.
    EXPECT_EQ(modal->Size.x, 45.0f * font);
    EXPECT_EQ(modal->Size.y, 40.0f * font);
    EXPECT_TRUE(open);
}

TEST_F(HowToUse, OneHeaderPerSectionAndOkCloses) {
    bool open = true;
    const YAML::Node sections = two_sections();
    frame(open, sections);
    for (const char* heading : {"Quick Start##howto", "  Portals##howto"}) {
        EXPECT_TRUE(find(open, sections, heading)) << "no header " << heading;
    }
    const auto ok = find(open, sections, "OK");
    ASSERT_TRUE(ok);
    // A button fires when the mouse is released over it, so a click takes one frame pressed and
    // one released at the same point.
    frame(open, sections, *ok, true);
    frame(open, sections, *ok, false);
    EXPECT_FALSE(open);
    // Active still describes the frame in which OK was released; one more frame shows the modal
    // gone.
    frame(open, sections);
    EXPECT_FALSE(ImGui::FindWindowByName("How to use")->Active);
}

TEST_F(HowToUse, SectionsThatAreNotASequenceShowOnlyOk) {
    bool open = true;
    // A map at the root has no sections to list, yet the modal must still offer a way to close it.
    const YAML::Node not_a_list = YAML::Load("heading: lonely");
    frame(open, not_a_list);
    EXPECT_TRUE(find(open, not_a_list, "OK"));
}

}  // namespace
}  // namespace telmora
