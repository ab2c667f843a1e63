/*
 * Shows a markdown text that is linked into the program as a byte array, in an ImGui window.
 */
#include "client/frontend/mouse_keys_window.h"

#include <imgui.h>

#include "common/gui/imgui_utils.h"
#include "common/gui/markdown.h"

extern "C" const unsigned char telmora_explorer_mouse_and_keys_md[];
extern "C" const unsigned long telmora_explorer_mouse_and_keys_md_size;

namespace telmora {

std::string_view mouse_and_keys_text() {
    // The length comes from the size symbol, so the array needs no terminating zero.
    return {reinterpret_cast<const char*>(telmora_explorer_mouse_and_keys_md), telmora_explorer_mouse_and_keys_md_size};
}

void show_mouse_and_keys(bool& open) {
    if (!open) return;
    const float size = ImGui::GetFontSize();
    ImGui::SetNextWindowSize(ImVec2(40.0f * size, 30.0f * size), ImGuiCond_FirstUseEver);
    if (ImGui::Begin("Mouse and keys", &open)) render_markdown(mouse_and_keys_text(), imgui_utils::markdown_config());
    // ImGui wants End after Begin even when Begin returns false, as for a collapsed window.
    ImGui::End();
}

}  // namespace telmora
