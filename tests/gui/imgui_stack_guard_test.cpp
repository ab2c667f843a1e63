// Recovering ImGui's stacks after a drawer threw with tables, child regions,
// popups, pushed ids and styles still open. ImGui asserts (and aborts) on any
// imbalance left behind, so each case also ends the frame and draws another.

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "common/gui/imgui_stack_guard.h"
#include "tests/support/headless_imgui.h"

namespace telmora {
namespace {

// Opens ImGui scopes inside a window, throws before they are closed and lets an ImGuiStackGuard
// unwind them. A GuardCase supplies the opening half alone; the parameterised test builds the
// guard after the outer window has begun, so that window belongs to the state to return to. After
// recovery the context's stacks are compared with that state, the window and the frame are ended
// in the normal way, and the sequence repeats for three frames on one context.
struct GuardCase {
    const char* name;
    std::function<void()> open;  // begins what the throw leaves open
};

class ImGuiStackGuardRecovery : public testing::TestWithParam<GuardCase> {};

TEST_P(ImGuiStackGuardRecovery, LeavesTheOuterWindowAsItWasAndFramesGoOn) {
    test::HeadlessImGui gui;
    for (int frame = 0; frame < 3; ++frame) {
        gui.new_frame(1.0f / 60.0f);
        gui.begin_window("main", ImVec2(600.0f, 400.0f));
        ImGuiContext& g = *ImGui::GetCurrentContext();
        ImGuiWindow* main_window = g.CurrentWindow;
        // Counted before the throw, because child regions, popups and scrolling tables push
        // further windows on this stack.
        const int windows = g.CurrentWindowStack.Size;
        ImGuiStackGuard guard;
        bool thrown = false;
        try {
            // An ASSERT_ that fails in here returns from the lambda only; the throw and the
            // recovery still follow.
            GetParam().open();
            throw std::runtime_error("drawer failed");
        } catch (const std::runtime_error&) {
            thrown = true;
            guard.recover();
        }
        EXPECT_TRUE(thrown);
        EXPECT_EQ(g.CurrentWindow, main_window);
        EXPECT_EQ(g.CurrentWindowStack.Size, windows);
        EXPECT_EQ(g.CurrentTable, nullptr);
        EXPECT_EQ(g.BeginPopupStack.Size, 0);
        // Begin() leaves the window's own id as the single entry, so 1 means that the pushed ids
        // are gone and the window's is not.
        EXPECT_EQ(main_window->IDStack.Size, 1);
        EXPECT_EQ(g.ColorStack.Size, 0);
        EXPECT_EQ(g.StyleVarStack.Size, 0);
        ImGui::TextUnformatted("still drawing");
        // Pairs with begin_window() above, so recovery must have stopped short of closing this
        // window.
        ImGui::End();
        gui.end_frame();
    }
}

INSTANTIATE_TEST_SUITE_P(
    OpenScopes, ImGuiStackGuardRecovery,
    testing::Values(
        GuardCase{"table",
                  [] {
                      ASSERT_TRUE(ImGui::BeginTable("t", 2));
                      ImGui::TableNextColumn();
                      ImGui::TextUnformatted("cell");
                  }},
        GuardCase{"nested_tables",
                  [] {
                      ASSERT_TRUE(ImGui::BeginTable("outer", 2, ImGuiTableFlags_Borders));
                      ImGui::TableNextColumn();
                      ASSERT_TRUE(ImGui::BeginTable("inner", 3));
                      ImGui::TableNextColumn();
                  }},
        GuardCase{"scrolling_table_in_child",
                  [] {
                      ImGui::BeginChild("region", ImVec2(300.0f, 200.0f), true);
                      // ScrollY makes the table open a child window of its own, so two windows lie
                      // above the main one when the throw comes.
                      ASSERT_TRUE(ImGui::BeginTable("scrolling", 1, ImGuiTableFlags_ScrollY, ImVec2(0.0f, 100.0f)));
                      ImGui::TableNextColumn();
                      ImGui::PushID(7);
                  }},
        GuardCase{"modal_with_table_ids_and_styles",
                  [] {
                      ImGui::OpenPopup("modal");
                      ASSERT_TRUE(ImGui::BeginPopupModal("modal"));
                      ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.0f, 0.0f, 1.0f));
                      ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.5f);
                      ASSERT_TRUE(ImGui::BeginTable("in_modal", 2));
                      ImGui::TableNextColumn();
                      ImGui::PushID("row");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
