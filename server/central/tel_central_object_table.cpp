// The left column of the main table: one radio button per archive object.

#include <string>

#include <imgui.h>

#include "common/gui/plot.h"
#include "server/central/tel_central.h"

namespace telmora {

namespace {

// Name of the selected object as the table last saw it; decides which button is on.
std::string& selected_name() {
    static std::string name;
    return name;
}

// The plot's auto-fit axis flag: the next file plot fits both axes to the chosen object once.
constexpr int kPlotAxisAutoFit = gui::PlotAxisFlags_AutoFit;

}  // namespace

void TelCentral::select_object(std::shared_ptr<ODAObject> object) {
    std::lock_guard lock(selected_object_mutex_);
    selected_name() = object->name;
    plot_axis_flags_ = kPlotAxisAutoFit;
    for (const auto& file : *object->files) file->allowed = true;
    selected_object_ = std::move(object);
}

void TelCentral::show_object_table() {
    {
        std::lock_guard lock(selected_object_mutex_);
        if (selected_object_) selected_name() = selected_object_->name;
    }
    std::lock_guard objects_lock(objects_mutex_);
    if (!ImGui::BeginTable("object_table", 1, ImGuiTableFlags_ScrollY)) return;
    if (!objects_) {
        ImGui::TableNextColumn();
        ImGui::TextColored(ImVec4(1.0f, 0.0f, 0.0f, 1.0f), "Open Data Archive object failed to populated");
    } else {
        for (const auto& object : *objects_) {
            ImGui::TableNextColumn();
            if (ImGui::RadioButton(object->name.c_str(), object->name == selected_name())) {
                logger_->debug("selected_object = {}", object->name);
                select_object(object);
                logger_->debug("selected_object radio button done");
            }
        }
    }
    ImGui::EndTable();
}

}  // namespace telmora
