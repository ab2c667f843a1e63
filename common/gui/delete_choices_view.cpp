/*
 * Draws the file-related parts of a backend removal dialog: the check boxes write straight into
 * the caller's choices, and the two warnings draw nothing when there is nothing to report. No file
 * is deleted here; the caller acts on the choices.
 */
#include "common/gui/delete_choices_view.h"

#include <fmt/format.h>
#include <imgui.h>

#include "common/gui/wrapped_text.h"

namespace telmora {

void show_delete_choices(const LocalBackendConfig& backend, DeleteChoices& choices) {
    gui::wrapped_text(backend.data_directory);
    gui::wrapped_text("Do you want to delete any data files associated with this backend?");
    // Sizes use decimal units: 2,500,000,000 bytes shows as 2.5 GB, and 40,000,000 bytes rounds to
    // 0.0 GB. The size is part of the label, from which ImGui derives the box's identity.
    ImGui::Checkbox(
        fmt::format("Delete {:.1f} GB of Download Files?", static_cast<double>(backend.downloads_bytes) / 1e9)
            .c_str(),
        &choices.downloads);
    ImGui::Checkbox(
        fmt::format("Delete {:.1f} GB of Public Files?", static_cast<double>(backend.public_bytes) / 1e9).c_str(),
        &choices.public_files);
    ImGui::Checkbox(
        fmt::format("Delete {:.1f} GB of Prep Files?", static_cast<double>(backend.prep_bytes) / 1e9).c_str(),
        &choices.prep);
    // Tag files are shown in units of 1e6 bytes, unlike the three above, so 1,500,000 bytes reads
    // 1.5 MB.
    ImGui::Checkbox(
        fmt::format("Delete {:.1f} MB of Tag Files?", static_cast<double>(backend.tags_bytes) / 1e6).c_str(),
        &choices.tags);
}

void show_undeleted_files(std::size_t count) {
    if (count == 0) return;
    gui::wrapped_text(ImVec4(1.0f, 0.0f, 0.0f, 1.0f),
                      fmt::format("{} files could not be deleted (see the log); the backend stays configured.", count));
}

void show_removal_refusal(const std::string& refusal) {
    if (refusal.empty()) return;
    gui::wrapped_text(ImVec4(1.0f, 0.0f, 0.0f, 1.0f),
                      fmt::format("No files were deleted. {}. The backend stays configured.", refusal));
}

}  // namespace telmora
