#include "common/gui/imgui_stack_guard.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace telmora {

ImGuiStackGuard::ImGuiStackGuard() : window_depth_(ImGui::GetCurrentContext()->CurrentWindowStack.Size) {}

void ImGuiStackGuard::recover() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    while (g.CurrentWindowStack.Size > window_depth_) {
        // Tables (with their scrolling child), trees, groups, ids and styles of the innermost window.
        ImGui::ErrorCheckEndWindowRecover(nullptr);
        if (g.CurrentWindow->Flags & ImGuiWindowFlags_ChildWindow)
            ImGui::EndChild();
        else
            ImGui::End();  // also pops the popup stack for popups and modals
    }
    if (window_depth_ > 0) ImGui::ErrorCheckEndWindowRecover(nullptr);
}

}  // namespace telmora
