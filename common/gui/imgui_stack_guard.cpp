#include "common/gui/imgui_stack_guard.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace telmora {

namespace {

// Ends the tables of the current window. Ids pushed inside a table must go first,
// since EndTable checks that it finds its own id on top.
void end_open_tables() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    while (g.CurrentTable &&
           (g.CurrentTable->OuterWindow == g.CurrentWindow || g.CurrentTable->InnerWindow == g.CurrentWindow)) {
        ImGuiTable* table = g.CurrentTable;
        const ImGuiID table_id = table->ID + table->InstanceCurrent;
        ImGuiWindow* inner = table->InnerWindow;
        while (g.CurrentWindow == inner && inner->IDStack.Size > 1 && inner->IDStack.back() != table_id)
            ImGui::PopID();
        ImGui::EndTable();
    }
}

// Everything but the window itself: tables, then trees, groups, ids and styles.
void end_window_contents() {
    end_open_tables();
    ImGui::ErrorCheckEndWindowRecover(nullptr);
}

}  // namespace

ImGuiStackGuard::ImGuiStackGuard() : window_depth_(ImGui::GetCurrentContext()->CurrentWindowStack.Size) {}

void ImGuiStackGuard::recover() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    while (g.CurrentWindowStack.Size > window_depth_) {
        end_window_contents();
        if (g.CurrentWindow->Flags & ImGuiWindowFlags_ChildWindow)
            ImGui::EndChild();
        else
            ImGui::End();  // also pops the popup stack for popups and modals
    }
    if (window_depth_ > 0) end_window_contents();
}

}  // namespace telmora
