/*
 * Draws a portal's display controls and export popup, and decides when the collection's settings
 * are written to the settings file. A frame's controls return the user's wishes as requests, while
 * the colour map choice and the export folder are also kept here. The values actually shown come
 * back through remember, which compares them with the last saved settings. opened_with has to set
 * the opening range before that, because remember uses it to tell an untouched colour range from a
 * chosen one.
 */
#include "client/portal/portal_display.h"

#include <imgui.h>

#include <utility>

#include "client/overlays/colour_bar.h"
#include "client/portal/colormap_lut.h"
#include "client/portal/view_export.h"
#include "common/gui/wrapped_text.h"

namespace telmora {

namespace {

constexpr const char* kExportPopup = "Export view";
const ImVec4 kFailureColour(1.0f, 0.0f, 0.0f, 1.0f);

}  // namespace

PortalDisplay::PortalDisplay(std::string collection_id, std::string object, std::filesystem::path settings_file,
                             std::filesystem::path default_export_folder)
    : collection_id_(std::move(collection_id)), object_(std::move(object)), file_(std::move(settings_file)) {
    stored_ = file_.collection(collection_id_);
    // Starting equal to the stored settings means that merely opening a portal writes nothing.
    kept_ = stored_;
    own_colormap_ = stored_.colormap;
    export_folder_ = file_.export_folder().value_or(std::move(default_export_folder));
}

PortalDisplay::Requests PortalDisplay::show_controls(
    int colormap, bool psd_follows_colour_range, const std::function<std::optional<PowerRange>()>& auto_range,
    const std::function<std::string(const std::filesystem::path&)>& export_to) {
    Requests requests;
    ImGui::PushID("##display-controls");
    if (ImGui::Button("Auto")) {
        // The callback runs only on a click; if it finds no range, the request stays empty.
        requests.colour_range = auto_range();
    }
    if (ImGui::IsItemHovered()) {
        gui::wrapped_tooltip("Sets Min Power and Max Power from the visible data: its 1st and 99th percentiles.");
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(ImGui::CalcTextSize("TWILIGHT_SHIFTED").x + 2.0f * ImGui::GetFrameHeight());
    // A colour map index outside the list is shown as the last entry, but it becomes the
    // collection's own only when the user picks one.
    int chosen = colormap >= 0 && colormap < kColormapCount ? colormap : kColormapCount - 1;
    if (ImGui::Combo("Colour map", &chosen, kColormapNames, kColormapCount)) {
        own_colormap_ = chosen;
        requests.colormap = chosen;
    }
    ImGui::SameLine();
    // The checkbox edits a copy, so the caller's value changes only if it applies the request.
    bool follows = psd_follows_colour_range;
    if (ImGui::Checkbox("PSD follows colour range", &follows)) requests.psd_follows_colour_range = follows;
    if (ImGui::IsItemHovered()) {
        gui::wrapped_tooltip(
            "Off: the PSD's power axis fits the visible data, so no peak is cut off. On: it shows the colour "
            "range (Min Power to Max Power), and a box drawn in the PSD sets that range.");
    }
    ImGui::SameLine();
    if (ImGui::Button("Export view")) ImGui::OpenPopup(kExportPopup);
    if (ImGui::IsItemHovered()) {
        gui::wrapped_tooltip("Saves the spectrogram and the PSD with their axes as a PNG picture.");
    }
    // Has to run before PopID: ImGui derives a popup's identity from the ID stack, and the button
    // opened it under this one.
    show_export_popup(export_to);
    ImGui::PopID();
    return requests;
}

void PortalDisplay::show_export_popup(const std::function<std::string(const std::filesystem::path&)>& export_to) {
    if (!ImGui::BeginPopupModal(kExportPopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    gui::wrapped_text("Folder: " + export_folder_.string());
    if (ImGui::Button("Browse##export")) export_picker_.open(export_folder_);
    export_picker_.display();
    if (export_picker_.has_selected()) {
        set_export_folder(export_picker_.selected());
        // Without clearing, the same selection would be saved again in each frame the popup is
        // open.
        export_picker_.clear_selected();
    }
    ImGui::SameLine();
    if (ImGui::Button("Save##export")) {
        // The path is chosen once, so the message names the very file that was handed to the
        // export.
        const std::filesystem::path path = next_export_path(std::time(nullptr));
        note_export(path, export_to(path));
    }
    ImGui::SameLine();
    if (ImGui::Button("Close##export")) ImGui::CloseCurrentPopup();
    if (!export_result_.empty()) {
        if (export_failed_) {
            gui::wrapped_text(kFailureColour, export_result_);
        } else {
            gui::wrapped_text(export_result_);
        }
    }
    ImGui::EndPopup();
}

void PortalDisplay::set_export_folder(const std::filesystem::path& folder) {
    export_folder_ = folder;
    file_.save_export_folder(folder);
}

std::filesystem::path PortalDisplay::next_export_path(std::time_t now) const {
    return unused_path(export_folder_, export_file_name(object_, now));
}

void PortalDisplay::note_export(const std::filesystem::path& path, const std::string& failure) {
    // An empty failure text means success, as export_to returns it.
    export_failed_ = !failure.empty();
    export_result_ = export_failed_ ? "Not saved: " + failure : "Saved " + path.string();
}

// Called with the values in use; it writes only on a difference. Opened at -80 to -20 with no
// range kept, an unchanged view leaves the range unset. Dragging the low end to -70 writes nothing
// while the user is busy, then -70 to -20 once on release.
void PortalDisplay::remember(PowerRange colour_range, bool psd_follows_colour_range, bool user_busy) {
    CollectionDisplaySettings shown;
    // The colour range is the collection's own once it was kept or differs from the one the
    // portal opened with.
    const bool as_opened = colour_range.low == opening_range_.low && colour_range.high == opening_range_.high;
    // Once a range is kept, going back to the opening range is stored as a range too and does not
    // unset it.
    if (kept_.colour_range || !as_opened) shown.colour_range = colour_range;
    shown.colormap = own_colormap_;
    shown.psd_follows_colour_range = psd_follows_colour_range;
    // Returning while busy leaves kept_ unchanged, so the difference is still found in a later
    // call.
    if (shown == kept_ || user_busy) return;
    file_.save_collection(collection_id_, shown);
    kept_ = shown;
}

const cv::Mat& PortalDisplay::colour_bar(int height, int colormap, PowerRange range,
                                         const std::shared_ptr<TickDimens>& dims) {
    if (!dims || height <= 0) {
        colour_bar_.release();
        return colour_bar_;
    }
    if (height != bar_height_ || colormap != bar_colormap_ || range.low != bar_range_.low ||
        range.high != bar_range_.high || dims.get() != bar_dims_) {
        colour_bar_ = draw_colour_bar(cv::Size(colour_bar_width(*dims), height), make_colormap_lut(colormap), range,
                                      *dims);
        // Noted only after drawing, so a drawing that throws is not recorded as done.
        bar_height_ = height;
        bar_colormap_ = colormap;
        bar_range_ = range;
        bar_dims_ = dims.get();
    }
    return colour_bar_;
}

}  // namespace telmora
