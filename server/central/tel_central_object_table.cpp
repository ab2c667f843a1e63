#include <imgui.h>

#include "server/central/tel_central.h"

namespace telmora {

void TelCentral::show_object_table() {
    if (!ImGui::BeginTable("object_table", 1, ImGuiTableFlags_ScrollY)) return;
    ImGui::TableNextColumn();
    ImGui::TextColored(ImVec4(1.0f, 0.0f, 0.0f, 1.0f), "Open Data Archive object failed to populated");
    ImGui::EndTable();
}

}  // namespace telmora
