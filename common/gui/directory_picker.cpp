/*
 * Runs a modal folder chooser whose state lives in the object and is redrawn each frame. Opening
 * only records a request, which the next display() turns into an ImGui popup. Navigation changes
 * the current folder and calls refresh(), which rebuilds the list and drops a highlight that is no
 * longer in it. OK stores the selection, which stays available after closing until the owner
 * clears it.
 */
#include "common/gui/directory_picker.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/gui/icons.h"
#include "common/gui/wrapped_text.h"

namespace telmora::gui {
namespace fs = std::filesystem;

namespace {

const ImVec4 kErrorColour(1.0f, 0.0f, 0.0f, 1.0f);

// Falls back to the root, so the picker still starts from an absolute path when the working
// directory cannot be determined.
fs::path working_directory() {
    std::error_code ec;
    fs::path path = fs::current_path(ec);
    return ec ? fs::path("/") : path;
}

}  // namespace

DirectoryPicker::DirectoryPicker(std::string title) : title_(std::move(title)), current_(working_directory()) {}

void DirectoryPicker::open() {
    open_requested_ = true;
    naming_new_folder_ = false;
    new_folder_error_.clear();
    refresh();
}

void DirectoryPicker::open(const std::filesystem::path& start) {
    std::error_code ec;
    // Relative paths are refused because selected() is built from this folder and must be
    // absolute. The old highlight belongs to the folder being left.
    if (start.is_absolute() && fs::is_directory(start, ec)) {
        current_ = start;
        highlighted_.clear();
    }
    open();
}

void DirectoryPicker::close() {
    open_ = false;
    open_requested_ = false;
}

void DirectoryPicker::clear_selected() {
    has_selected_ = false;
    selected_.clear();
}

void DirectoryPicker::refresh() {
    folders_.clear();
    error_.clear();
    std::error_code ec;
    fs::directory_iterator it(current_, ec);
    // A failed open or increment sets ec and ends the loop. The partial list is then discarded
    // below, so the user sees an error and not an incomplete folder.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // A separate error code lets an entry of unreadable type be skipped without ending the
        // scan. Links to folders are followed and therefore listed.
        if (it->is_directory(type_ec)) folders_.push_back(it->path().filename().string());
    }
    if (ec) {
        folders_.clear();
        error_ = fmt::format("Cannot read folder {}: {}", current_.string(), ec.message());
    }
    std::sort(folders_.begin(), folders_.end());
    if (std::find(folders_.begin(), folders_.end(), highlighted_) == folders_.end()) highlighted_.clear();
}

void DirectoryPicker::enter(const std::string& name) {
    // Appending a name that starts with '/' would replace the whole path, and ".." would bypass
    // go_up(), so only plain names pass.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return;
    current_ /= name;
    highlighted_.clear();
    refresh();
}

void DirectoryPicker::go_up() {
    // False at "/", where there is no parent to go to.
    if (!current_.has_relative_path()) return;
    const std::string left = current_.filename().string();
    current_ = current_.parent_path();
    refresh();
    // Going up from /srv/data shows /srv with "data" highlighted. This must follow refresh(),
    // because highlight() accepts only names in the new list.
    highlight(left);
}

void DirectoryPicker::highlight(const std::string& name) {
    if (std::find(folders_.begin(), folders_.end(), name) != folders_.end()) highlighted_ = name;
}

std::string DirectoryPicker::create_folder(const std::string& name) {
    if (name.empty()) return "Folder name must not be empty";
    if (name.find('/') != std::string::npos) return "Folder name must not contain '/'";
    if (name == "." || name == "..") return "Folder name must not be '.' or '..'";
    const fs::path path = current_ / name;
    std::error_code ec;
    // symlink_status does not follow links, so a link with a missing target also counts as
    // existing.
    if (fs::exists(fs::symlink_status(path, ec))) return fmt::format("{} already exists", name);
    // create_directory returns false without an error if the folder appeared after the check
    // above; hence the second reason in the message.
    if (!fs::create_directory(path, ec) || ec) {
        return fmt::format("Cannot create folder {}: {}", path.string(), ec ? ec.message() : "it already exists");
    }
    refresh();
    highlight(name);
    return {};
}

void DirectoryPicker::confirm() {
    // In /srv with "data" highlighted this gives /srv/data; with no highlight it gives /srv.
    selected_ = highlighted_.empty() ? current_ : current_ / highlighted_;
    has_selected_ = true;
    close();
}

void DirectoryPicker::display() {
    // OpenPopup has to run in the same ImGui ID scope as BeginPopupModal, which is why open()
    // leaves it to this call.
    if (open_requested_) {
        ImGui::OpenPopup(title_.c_str());
        open_requested_ = false;
        open_ = true;
    }
    if (!open_) return;
    ImGui::SetNextWindowSize(ImVec2(560.0f, 420.0f), ImGuiCond_FirstUseEver);
    // False means ImGui no longer shows the popup, so the flag is brought into line; EndPopup may
    // only follow a true result.
    if (!ImGui::BeginPopupModal(title_.c_str(), &open_)) {
        open_ = false;
        return;
    }
    if (ImGui::IsKeyPressedMap(ImGuiKey_Escape, false)) open_ = false;

    if (ImGui::Button(fmt::format("{} Up", icons::arrow_up).c_str())) go_up();
    ImGui::SameLine();
    wrapped_text(current_.string());
    if (!error_.empty()) wrapped_text(kErrorColour, error_);

    // Reserves two rows of controls and one line for an error; the negative height below makes the
    // list fill the rest.
    const float footer = ImGui::GetFrameHeightWithSpacing() * 2.0f + ImGui::GetTextLineHeightWithSpacing();
    if (ImGui::BeginChild("##folders", ImVec2(0.0f, -footer), true)) {
        std::string entered;
        for (const std::string& name : folders_) {
            const std::string label = fmt::format("{} {}", icons::folder, name);
            // Both clicks of a double click can report here: the first highlights the folder, the
            // second enters it.
            if (ImGui::Selectable(label.c_str(), name == highlighted_, ImGuiSelectableFlags_AllowDoubleClick)) {
                if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
                    entered = name;
                } else {
                    highlighted_ = name;
                }
            }
        }
        // Entering changes the list, so it waits until the list is drawn.
        if (!entered.empty()) enter(entered);
    }
    ImGui::EndChild();

    show_new_folder_row();
    ImGui::Separator();
    if (ImGui::Button("OK")) confirm();
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) close();

    // OK, Cancel, Escape and the close button only clear open_; the popup itself is closed here,
    // while it is still the current one.
    if (!open_) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void DirectoryPicker::show_new_folder_row() {
    if (!naming_new_folder_) {
        if (ImGui::Button("New Folder")) {
            naming_new_folder_ = true;
            new_folder_name_[0] = '\0';
            new_folder_error_.clear();
        }
        return;
    }
    ImGui::SetNextItemWidth(240.0f);
    const bool entered =
        ImGui::InputText("##new_folder_name", new_folder_name_, sizeof(new_folder_name_), ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine();
    if (ImGui::Button("Create") || entered) {
        // On failure the row stays open with the typed name, so it can be corrected.
        new_folder_error_ = create_folder(new_folder_name_);
        if (new_folder_error_.empty()) naming_new_folder_ = false;
    }
    ImGui::SameLine();
    // The part after ## is not displayed but keeps this button's ID distinct from the dialog's own
    // Cancel.
    if (ImGui::Button("Cancel##new_folder")) {
        naming_new_folder_ = false;
        new_folder_error_.clear();
    }
    if (!new_folder_error_.empty()) wrapped_text(kErrorColour, new_folder_error_);
}

}  // namespace telmora::gui
