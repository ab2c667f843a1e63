/*
 * Keeps a modal help popup in step with the caller's flag, opening it when the flag is set and
 * clearing the flag when the user dismisses it.
 */
#include "common/gui/how_to_use_window.h"

#include <imgui.h>

#include <string>

#include "common/gui/imgui_utils.h"
#include "common/gui/markdown.h"

namespace telmora {

void show_how_to_use(bool& open, const YAML::Node& sections, const Strings& strings) {
    if (!open) return;
    const char* title = strings.how_to_use.c_str();
    // The flag stays set over many frames, so the popup is opened only if it is not open already.
    if (!ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
    const float font = ImGui::GetFontSize();
    ImGui::SetNextWindowSize(ImVec2(45.0f * font, 40.0f * font), ImGuiCond_Once);
    if (!ImGui::BeginPopupModal(title, &open)) return;
    if (sections.IsSequence()) {
        for (const auto& section : sections) {
            // The empty default keeps a section without this key from throwing.
            const std::string heading = section["heading"].as<std::string>("");
            if (ImGui::CollapsingHeader(heading.c_str(), ImGuiTreeNodeFlags_Bullet)) {
                render_markdown(section["body"].as<std::string>(""), imgui_utils::markdown_config());
            }
        }
    }
    if (ImGui::Button(strings.buttons.ok.c_str())) {
        open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace telmora
