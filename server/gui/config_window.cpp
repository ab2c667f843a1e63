/*
 * Draws the modal settings window anew each frame and stores what the user changes in it. show()
 * reads the current record, lets the section methods edit a copy and raise one shared changed
 * flag, and then merges the edits into the stored record. Since the copy lasts one frame, what
 * spans frames lives in members: half-typed text, the backend awaiting removal and the flags that
 * hold the nested popups open. The add and remove buttons only set such flags, and the popups act
 * on them through confirm_add and confirm_removal.
 */
#include "server/gui/config_window.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "common/config.h"
#include "common/config_edits.h"
#include "common/gui/delete_choices_view.h"
#include "common/gui/icons.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/wrapped_text.h"
#include "common/logging.h"
#include "common/strings.h"
#include "server/central/tel_central.h"

namespace telmora {

namespace {

constexpr const char* kAddPopup = "Add New Local Backend";
constexpr const char* kRemovePopup = "Delete Data Directory?";
constexpr const char* kSorryPopup = "Sorry, can't do that.";
const ImVec4 kGreen(0.0f, 1.0f, 0.0f, 1.0f);
const ImVec4 kRed(1.0f, 0.0f, 0.0f, 1.0f);
constexpr float kBaseFontSize = 13.0f;

// The fonts were built at the size stored when the window opened (13 by default):
// scaling by the chosen size over that one shows the chosen size.
float font_scale(float size) {
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    // An atlas without fonts counts as 13: with fonts built at 16, a chosen 24 gives 1.5, and with
    // none it gives about 1.85.
    const float built = atlas->Fonts.empty() ? kBaseFontSize : atlas->Fonts[0]->FontSize;
    return size / (built > 0.0f ? built : kBaseFontSize);
}

// The position in this list is the stored memory_limit_method and the case number in
// memory_limit_range, so reordering it would change the meaning of saved settings.
constexpr const char* kMemoryLimitMethods[] = {"percent used", "percent free", "GB used", "GB free"};
constexpr const char* kLanguages[] = {"English"};

// Opens a popup of the current window while its flag is set.
void keep_open(const char* name, bool flag) {
    // The flag is tested each frame, so closing a popup for good means clearing its flag as well;
    // otherwise the next frame opens it again.
    if (flag && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
}

void copy_text(char* buffer, std::size_t size, const std::string& text) {
    std::snprintf(buffer, size, "%s", text.c_str());
}

}  // namespace

ConfigWindow::ConfigWindow() : logger_(fetch_named_logger("Server")) {}

// Gives the slider bounds for each entry of kMemoryLimitMethods. The two percentage ranges mirror
// each other: at least 20 percent free is the same limit as at most 80 percent used, and 90 free
// matches 10 used. An unknown method gets 0 to 100.
SliderRange ConfigWindow::memory_limit_range(int method) {
    switch (method) {
        case 0:
            return {10.0f, 80.0f};
        case 1:
            return {20.0f, 90.0f};
        case 2:
        case 3:
            return {1.0f, 64.0f};
        default:
            return {0.0f, 100.0f};
    }
}

// Raises anything under 1 GB to 1: 0.4 and -3 both become 1, while 2.5 stays as it is.
float ConfigWindow::completed_min_disk_space(float typed) { return typed < 1.0f ? 1.0f : typed; }

void ConfigWindow::show(bool& open, TelCentral* central) {
    if (!open) return;
    const auto current = Config::config_struct();
    const char* title = current->strings->configuration.c_str();
    keep_open(title, open);
    if (!ImGui::BeginPopupModal(title, &open, ImGuiWindowFlags_AlwaysAutoResize)) return;

    // The snapshot itself has to stay unedited, because carry_config_edits gets it as the starting
    // point for telling this frame's edits apart.
    ConfigStruct edited = *current;
    bool changed = false;
    const Strings& strings = *current->strings;
    // The language comes first, as it may replace the strings of the edited copy: the sections
    // below that read them then draw their labels in the new language within the same frame.
    show_language_selector(edited, changed);
    show_look(edited, changed);
    show_memory_limit(edited, changed);
    show_min_disk_space(edited, changed);
    bool iq_default = edited.server.engine.iq_default;
    if (ImGui::Checkbox(strings.enable_raw_processing.c_str(), &iq_default)) {
        edited.server.engine.iq_default = iq_default;
        changed = true;
    }
    ImGui::SameLine();
    imgui_utils::help_marker(
        "Raw data processing allows more detailed analysis than simply looking at the spectrogram, but is much "
        "more disk intensive. Please ensure that you have ample storage available.");
    show_local_backends(edited, changed);
    show_add_local_backend(edited, changed);
    show_remove_local_backend(edited, changed);
    ImGui::EndPopup();

    if (!changed) return;
    // Only what this window changed: another program may have changed other settings.
    Config::update([&](ConfigStruct& record) { record = carry_config_edits(*current, edited, record); });
    if (central != nullptr) central->update_local_backend();
}

void ConfigWindow::show_language_selector(ConfigStruct& config, bool& changed) {
    constexpr int kCount = static_cast<int>(std::size(kLanguages));
    // A negative index means not read yet: the stored language is taken once and clamped, so a
    // stored 5 selects entry 0 while the list has one language.
    if (language_index_ < 0) language_index_ = std::clamp(config.language, 0, kCount - 1);
    if (!ImGui::Combo(config.strings->language.c_str(), &language_index_, kLanguages, kCount)) return;
    config.language = language_index_;
    config.strings = make_strings(language_index_);
    logger_->info("Language set to {}", language_index_);
    changed = true;
}

void ConfigWindow::show_look(ConfigStruct& config, bool& changed) {
    const Strings& strings = *config.strings;
    // Stored for the next start only: this ImGui has no multi-viewports.
    if (ImGui::Checkbox(strings.enable_viewports.c_str(), &config.imgui.enable_viewports)) changed = true;
    if (ImGui::Checkbox(strings.enable_dark_mode.c_str(), &config.imgui.enable_dark_mode)) {
        if (config.imgui.enable_dark_mode)
            ImGui::StyleColorsDark();
        else
            ImGui::StyleColorsLight();
        changed = true;
    }
    if (ImGui::SliderFloat(strings.font_size.c_str(), &config.imgui.font_size, 8.0f, 32.0f, "%.1f")) {
        ImGui::GetIO().FontGlobalScale = font_scale(config.imgui.font_size);
        changed = true;
    }
}

void ConfigWindow::show_memory_limit(ConfigStruct& config, bool& changed) {
    const Strings& strings = *config.strings;
    auto& engine = config.server.engine;
    if (ImGui::Combo(strings.memory_limit_method.c_str(), &engine.memory_limit_method, kMemoryLimitMethods,
                     static_cast<int>(std::size(kMemoryLimitMethods))))
        changed = true;
    ImGui::SameLine();
    imgui_utils::help_marker(
        "Defines how memory (RAM) is limited to avoid out-of-memory errors. There are hard-coded settings to "
        "prevent more than 80% of the available memory from being used. Please note: the memory check is only "
        "made at the beginning of each processing stage. Please avoid starting other RAM heavy processing after "
        "starting the processing of a collection.");
    // Read after the combo, so a method picked in this frame already sets the slider's bounds.
    const SliderRange range = memory_limit_range(engine.memory_limit_method);
    if (ImGui::SliderFloat(strings.memory_limit.c_str(), &engine.memory_limit, range.min, range.max, "%.1f %%"))
        changed = true;
}

void ConfigWindow::show_min_disk_space(ConfigStruct& config, bool& changed) {
    float& stored = config.server.engine.min_disk_space_GB;
    // The record is copied afresh each frame, so a value still being typed is kept in a member and
    // shown in place of the stored one.
    float value = min_disk_space_editing_ ? min_disk_space_typed_ : stored;
    if (ImGui::InputFloat(config.strings->min_disk_space.c_str(), &value, 0.1f, 1.0f, "%.1f GB")) {
        min_disk_space_editing_ = true;
        min_disk_space_typed_ = value;
    }
    // Typing keeps the field active; the value is stored once the field is left
    // (or at once after a step button).
    if (min_disk_space_editing_ && !ImGui::IsItemActive()) {
        // The minimum is applied only here, so a typed 0.4 can stand in the field while it is
        // edited and becomes 1.0 on leaving it.
        stored = completed_min_disk_space(min_disk_space_typed_);
        min_disk_space_editing_ = false;
        changed = true;
    }
    // IsItemActive speaks of the item drawn last, so the test above has to stay before the help
    // marker.
    ImGui::SameLine();
    imgui_utils::help_marker(
        "Specifies the minimum amount of disk space to leave available. This is checked frequently to avoid "
        "filling your drive.");
}

void ConfigWindow::show_local_backends(ConfigStruct& config, bool& changed) {
    const Strings& strings = *config.strings;
    ImGui::TextUnformatted(strings.local_backends.c_str());
    if (ImGui::BeginTable("##local_backends", 7,
                          ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable |
                              ImGuiTableFlags_Borders)) {
        for (const char* column : {"Status", "Active", "Name", "Data Directory", "Free", "Used", "Actions"})
            ImGui::TableSetupColumn(column);
        ImGui::TableHeadersRow();
        const auto& backends = config.server.local_backends;
        for (std::size_t i = 0; i < backends.size(); ++i) {
            const LocalBackendConfig& backend = backends[i];
            const int index = static_cast<int>(i);
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            if (backend.enable)
                ImGui::TextColored(kGreen, "%s %s", icons::check, strings.available.c_str());
            else
                ImGui::TextColored(kRed, "%s %s", icons::xmark, strings.missing.c_str());
            ImGui::TableNextColumn();
            if (ImGui::RadioButton(fmt::format("##local_backend_{}", index).c_str(),
                                   config.server.current_local_backend == index)) {
                config.server.current_local_backend = index;
                changed = true;
            }
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(backend.name.c_str());
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(backend.data_directory.c_str());
            ImGui::TableNextColumn();
            ImGui::Text("%.2f GB", static_cast<double>(backend.available_bytes) / 1e9);
            ImGui::TableNextColumn();
            ImGui::Text("%.2f GB", static_cast<double>(backend.used_bytes) / 1e9);
            ImGui::TableNextColumn();
            if (ImGui::Button(fmt::format("{}##{}", icons::trash, index).c_str())) request_removal(config, index);
        }
        ImGui::EndTable();
    }

    // Opened here and not at the trash button, because the table has its own id scope and the
    // popup would get a different id there.
    keep_open(kSorryPopup, sorry_open_);
    if (ImGui::BeginPopupModal(kSorryPopup, &sorry_open_, ImGuiWindowFlags_AlwaysAutoResize)) {
        gui::wrapped_text(
            "Sorry, you can't remove the currently selected local backend. Please select a different backend and "
            "try again.");
        ImGui::Separator();
        if (ImGui::Button(strings.buttons.ok.c_str())) {
            sorry_open_ = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

// Turns a click on a trash button into either the refusal popup, for the backend in use, or a
// pending removal that show_remove_local_backend draws later in the same frame. The config stays
// as it is until confirm_removal.
void ConfigWindow::request_removal(const ConfigStruct& config, int index) {
    if (index == config.server.current_local_backend) {
        logger_->debug("Can't remove the currently selected backend");
        sorry_open_ = true;
        return;
    }
    logger_->debug("Remove backend {}", index);
    pending_removal_ = index;
    // Every removal starts with nothing ticked, so no earlier choice deletes files unseen.
    delete_choices_ = DeleteChoices{};
    undeleted_files_ = 0;
    removal_refusal_.clear();
    removal_open_ = true;
}

// Carries out the pending removal and returns whether the caller has to store the config. True
// does not mean the popup is done: when files could not be deleted or the removal was refused, it
// stays open with the index kept, so the user can read why and press Remove again.
bool ConfigWindow::confirm_removal(ConfigStruct& config) {
    const int index = pending_removal_;
    const bool valid = index >= 0 && static_cast<std::size_t>(index) < config.server.local_backends.size();
    const DataFileRemoval removal =
        valid ? remove_local_backend(config, static_cast<std::size_t>(index), delete_choices_, *logger_)
              : DataFileRemoval{};
    undeleted_files_ = removal.failed;
    removal_refusal_ = removal.refusal;
    if (undeleted_files_ > 0 || !removal_refusal_.empty()) return true;
    removal_open_ = false;
    pending_removal_ = -1;
    return valid;
}

// Config and files are untouched. Old ticks may remain in delete_choices_, since request_removal
// resets them before the next use.
void ConfigWindow::cancel_removal() {
    removal_open_ = false;
    pending_removal_ = -1;
}

void ConfigWindow::set_new_backend_texts(const std::string& name, const std::string& data_directory) {
    copy_text(name_, sizeof(name_), name);
    copy_text(data_directory_, sizeof(data_directory_), data_directory);
}

// Adds the backend only if check_new_local_backend returns an empty text. Otherwise nothing is
// added, the message is kept for the popup to show and the popup stays open for a correction.
bool ConfigWindow::confirm_add(ConfigStruct& config) {
    const std::string error = check_new_local_backend(name_, data_directory_, config);
    if (!error.empty()) {
        add_error_ = error;
        return false;
    }
    add_local_backend(config, name_, data_directory_);
    add_open_ = false;
    return true;
}

void ConfigWindow::show_add_local_backend(ConfigStruct& config, bool& changed) {
    const Strings& strings = *config.strings;
    if (ImGui::Button("Add Local Backend")) {
        logger_->debug("Add Local Backend");
        add_open_ = true;
    }
    keep_open(kAddPopup, add_open_);
    if (!ImGui::BeginPopupModal(kAddPopup, &add_open_, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::InputText("Name", name_, sizeof(name_));
    ImGui::InputText("Data Directory", data_directory_, sizeof(data_directory_));
    ImGui::SameLine();
    if (ImGui::Button("Browse")) directory_picker_.open();
    directory_picker_.display();
    // The picked path is taken over once and then cleared; left in place, it would overwrite the
    // text field each frame and undo manual edits.
    if (directory_picker_.has_selected()) {
        copy_text(data_directory_, sizeof(data_directory_), directory_picker_.selected().string());
        directory_picker_.clear_selected();
    }
    if (!add_error_.empty()) gui::wrapped_text(kRed, add_error_);
    if (ImGui::Button(strings.buttons.add.c_str()) && confirm_add(config)) {
        changed = true;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button(strings.buttons.cancel.c_str())) {
        add_open_ = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void ConfigWindow::show_remove_local_backend(ConfigStruct& config, bool& changed) {
    keep_open(kRemovePopup, removal_open_);
    if (!ImGui::BeginPopupModal(kRemovePopup, &removal_open_, ImGuiWindowFlags_AlwaysAutoResize)) {
        // The title bar's close button clears removal_open_ inside BeginPopupModal, so this is
        // where such a dismissal drops the index.
        if (!removal_open_) pending_removal_ = -1;
        return;
    }
    const auto& backends = config.server.local_backends;
    // The index may come from an earlier frame, while the list is read afresh each time and may
    // have become shorter.
    if (pending_removal_ < 0 || static_cast<std::size_t>(pending_removal_) >= backends.size()) {
        cancel_removal();
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    // This reference is good only until confirm_removal, which may change the list; nothing after
    // that call uses it.
    const LocalBackendConfig& backend = backends[static_cast<std::size_t>(pending_removal_)];
    if (backend.enable) {
        show_delete_choices(backend, delete_choices_);
    } else {
        gui::wrapped_text("This backend is disabled. You can remove it without deleting any data files.");
    }
    show_undeleted_files(undeleted_files_);
    show_removal_refusal(removal_refusal_);
    ImGui::Separator();
    if (ImGui::Button("Remove")) {
        if (confirm_removal(config)) changed = true;
        // Tests the flag and not the result, because confirm_removal also returns true when the
        // popup has to stay.
        if (!removal_open_) ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button(config.strings->buttons.cancel.c_str())) {
        cancel_removal();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace telmora
