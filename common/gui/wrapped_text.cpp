#include "common/gui/wrapped_text.h"

#include <imgui_internal.h>

#include <algorithm>

namespace telmora::gui {

float wrap_right_edge() {
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImGuiViewport* display = ImGui::GetMainViewport();
    const float from = window->DC.CursorPos.x;
    const bool sizes_itself = (window->Flags & ImGuiWindowFlags_AlwaysAutoResize) != 0 || window->AutoFitFramesX > 0;
    float edge = sizes_itself ? from + kReadableLineEms * ImGui::GetFontSize() : window->WorkRect.Max.x;
    // No wider than a window the display can show whole...
    const float content_from = window->Pos.x + window->WindowPadding.x;
    edge = std::min(edge, content_from + display->WorkSize.x - 2.0f * (style.DisplaySafeAreaPadding.x +
                                                                        window->WindowPadding.x));
    // ...and, where the window stays put, not past the display's edge. Tooltips and popups are
    // moved onto the display as a whole, so there the width alone counts.
    const ImGuiWindowFlags flags = window->Flags;
    const bool moved_to_fit = (flags & ImGuiWindowFlags_Tooltip) != 0 ||
                              ((flags & ImGuiWindowFlags_Popup) != 0 && (flags & ImGuiWindowFlags_Modal) == 0);
    if (!moved_to_fit) {
        edge = std::min(edge, display->WorkPos.x + display->WorkSize.x - style.DisplaySafeAreaPadding.x -
                                  window->WindowPadding.x);
    }
    // A line keeps room for a few characters even at the display's very edge.
    return std::max(edge, from + 4.0f * ImGui::GetFontSize());
}

void wrapped_text(std::string_view text) {
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The wrap position is given in window coordinates.
    ImGui::PushTextWrapPos(wrap_right_edge() - window->Pos.x + window->Scroll.x);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
}

void wrapped_text(const ImVec4& colour, std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    wrapped_text(text);
    ImGui::PopStyleColor();
}

void wrapped_tooltip(std::string_view text) {
    ImGui::BeginTooltip();
    wrapped_text(text);
    ImGui::EndTooltip();
}

}  // namespace telmora::gui
