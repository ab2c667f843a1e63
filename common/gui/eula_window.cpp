/*
 * Shows the licence text embedded in the program and reports which button was pressed. Everything
 * is laid out from the current window's size in each frame, and no decision is kept here, so the
 * caller must act on the returned choice at once.
 */
#include "common/gui/eula_window.h"

#include <imgui.h>

#include "common/gui/imgui_utils.h"
#include "common/gui/markdown.h"

extern "C" const unsigned char telmora_eula_md[];
extern "C" const unsigned long telmora_eula_md_size;

namespace telmora {

std::string_view eula_text() {
    // The length is passed explicitly, so the text needs no terminating zero; the view points into
    // the built-in array and copies nothing.
    return std::string_view(reinterpret_cast<const char*>(telmora_eula_md), telmora_eula_md_size);
}

EulaChoice show_eula_window(const Strings& strings) {
    ImGui::Dummy(ImVec2(0.0f, ImGui::GetFontSize()));
    imgui_utils::center_cursor(strings.eula.eula_prompt);
    ImGui::TextUnformatted(strings.eula.eula_prompt.c_str());

    const float line = ImGui::GetTextLineHeightWithSpacing();
    const ImVec2 available = ImGui::GetContentRegionAvail();
    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + line, ImGui::GetCursorPosY() + line));
    // With a line of 20 and 600 x 400 available, the box is 560 x 320: one line of margin on the
    // left, right and top, and three lines left below for the buttons.
    ImGui::BeginChild("EULA", ImVec2(available.x - 2.0f * line, available.y - 4.0f * line), true);
    render_markdown(eula_text(), imgui_utils::markdown_config());
    ImGui::EndChild();

    const ImGuiStyle& style = ImGui::GetStyle();
    const float buttons_width = ImGui::CalcTextSize(strings.eula.accept.c_str()).x +
                                ImGui::CalcTextSize(strings.eula.decline.c_str()).x + 4.0f * style.FramePadding.x +
                                2.0f * style.ItemSpacing.x;
    const float offset = (ImGui::GetContentRegionAvail().x - buttons_width) * 0.5f;
    // In a window narrower than the buttons the offset is negative, and they stay at the left
    // edge.
    if (offset > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + offset);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + line);

    EulaChoice choice = EulaChoice::none;
    if (ImGui::Button(strings.eula.accept.c_str())) choice = EulaChoice::accept;
    ImGui::SameLine();
    if (ImGui::Button(strings.eula.decline.c_str())) choice = EulaChoice::decline;
    return choice;
}

}  // namespace telmora
