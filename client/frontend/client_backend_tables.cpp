// The configuration window's tables of local and HTTP backends: state, disk use,
// switching HTTP backends on and off, and removal with its confirmation dialogs.

#include <imgui.h>

#include <fmt/format.h>

#include "client/frontend/client.h"
#include "client/frontend/md5_hex.h"
#include "common/data_file_removal.h"
#include "common/gui/delete_choices_view.h"
#include "common/gui/icons.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/wrapped_text.h"
#include "common/local_backend_edits.h"

namespace telmora {

namespace {

// ImGui finds a popup by its title and the ID stack, so IsPopupOpen, OpenPopup and BeginPopupModal
// must use the same constant at the same nesting level.
constexpr const char* kDeleteDataDirectory = "Delete Data Directory?";
constexpr const char* kRemoveHttpBackend = "Remove HTTP Backend?";
constexpr const char* kInitializingBackends = "Initializing Backends...";

constexpr ImGuiTableFlags kTableFlags =
    ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable | ImGuiTableFlags_Borders;

}  // namespace

// Draws from the published record, which is const. A removal is queued in config_edits_ and
// reported through changed, so the table shows it once a new record has been published and taken.
void Client::show_local_backends(bool& changed, int& selected) {
    const Strings& strings = *config_->strings;
    ImGui::TextUnformatted(strings.local_backends.c_str());
    const auto& backends = config_->server.local_backends;
    if (ImGui::BeginTable("##local_backends", 5, kTableFlags)) {
        ImGui::TableSetupColumn("Status");
        ImGui::TableSetupColumn("Name");
        ImGui::TableSetupColumn("Data Directory");
        ImGui::TableSetupColumn("Used");
        ImGui::TableSetupColumn("");
        ImGui::TableHeadersRow();
        for (std::size_t row = 0; row < backends.size(); ++row) {
            const LocalBackendConfig& backend = backends[row];
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            // For a local backend the enable flag is shown as whether its data is there, not as a
            // switch the user can turn.
            if (backend.enable) {
                ImGui::TextColored(ImVec4(0.0f, 1.0f, 0.0f, 1.0f), "%s %s", icons::check, strings.available.c_str());
            } else {
                ImGui::TextColored(ImVec4(1.0f, 0.0f, 0.0f, 1.0f), "%s %s", icons::xmark, strings.missing.c_str());
            }
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(backend.name.c_str());
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(backend.data_directory.c_str());
            ImGui::TableNextColumn();
            // Decimal gigabytes: 1,500,000,000 bytes show as 1.50 GB.
            ImGui::Text("%.2f GB", static_cast<double>(backend.used_bytes) / 1e9);
            ImGui::TableNextColumn();
            // The text after ## is not drawn but makes the ID unique; with the icon alone, the
            // buttons of all rows would share one ID.
            if (ImGui::Button(fmt::format("{}##{}", icons::trash, row).c_str())) {
                logger_->debug("Remove backend {}", row);
                selected = static_cast<int>(row);
                // Every removal starts with nothing ticked.
                delete_choices_ = {};
                undeleted_files_ = 0;
                removal_refusal_.clear();
                confirm_local_removal_ = true;
            }
        }
        ImGui::EndTable();
    }
    // Called in every frame and outside the table, so the dialog stays alive between clicks and
    // its popup ID does not depend on the table.
    show_local_removal_dialog(changed, selected);
}

// The confirm flag drives the dialog: the trash button raises it, the popup opens here, and the
// title bar's close button clears it through the pointer. Remove and Cancel clear it themselves,
// since otherwise the popup would be opened again in the next frame.
void Client::show_local_removal_dialog(bool& changed, int& selected) {
    if (confirm_local_removal_ && !ImGui::IsPopupOpen(kDeleteDataDirectory)) ImGui::OpenPopup(kDeleteDataDirectory);
    if (!ImGui::BeginPopupModal(kDeleteDataDirectory, &confirm_local_removal_, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    const auto& backends = config_->server.local_backends;
    // The selection is a row number kept across frames, while the list may have become shorter:
    // row 2 of a list now holding two entries closes the dialog. The test for a negative value
    // comes first, as -1 cast to size_t would be a huge index.
    if (selected < 0 || static_cast<std::size_t>(selected) >= backends.size()) {
        confirm_local_removal_ = false;
        selected = -1;
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    const LocalBackendConfig backend = backends[static_cast<std::size_t>(selected)];
    if (backend.enable) {
        show_delete_choices(backend, delete_choices_);
    } else {
        gui::wrapped_text(
            "This backend is missing (was this an external hard drive?). You can remove it from your config, but if "
            "there were associated files, there's no way for this app to delete them right now.");
    }
    show_undeleted_files(undeleted_files_);
    show_removal_refusal(removal_refusal_);
    ImGui::Separator();
    if (ImGui::Button("Remove")) {
        // A missing backend yields an empty result, with no failures and no refusal, so the branch
        // below removes its configuration entry without touching files.
        const DataFileRemoval removal =
            backend.enable ? remove_chosen_data_files(backend, delete_choices_, *logger_) : DataFileRemoval{};
        // Kept in members, as the result is drawn above the button and so appears from the next
        // frame on.
        undeleted_files_ = removal.failed;
        removal_refusal_ = removal.refusal;
        if (undeleted_files_ == 0 && removal_refusal_.empty()) {
            const std::string name = backend.name;
            const std::string directory = backend.data_directory;
            // The edit runs later, on a record that may have changed, so it looks for the name and
            // directory instead of using the row number. If row 0 were gone by then, the old row 1
            // would sit at index 0. No match means nothing is erased.
            config_edits_.push_back([name, directory](ConfigStruct& c) {
                auto& list = c.server.local_backends;
                for (std::size_t i = 0; i < list.size(); ++i) {
                    if (list[i].name != name || list[i].data_directory != directory) continue;
                    erase_local_backend(c, i);
                    // Leaves at once, as the erase has shifted the entries this loop counts
                    // through; a second identical entry stays.
                    return;
                }
            });
            changed = true;
            confirm_local_removal_ = false;
            selected = -1;
            ImGui::CloseCurrentPopup();
        } else {
            // What was deleted is gone: the next scan shows what is left.
            const std::string name = backend.name;
            // The backend stays configured and the dialog stays open, so the user can read the
            // reason and try again or cancel.
            config_edits_.push_back([name](ConfigStruct& c) {
                for (LocalBackendConfig& entry : c.server.local_backends) {
                    if (entry.name == name) entry.populate();
                }
            });
            changed = true;
        }
    }
    ImGui::SameLine();
    if (ImGui::Button(config_->strings->buttons.cancel.c_str())) {
        confirm_local_removal_ = false;
        selected = -1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Switching a backend off only queues an edit. Switching one on also asks for a new backend pass,
// because the backend has to be connected. The edits find their entries by host_port, and each
// entry with that value is changed.
void Client::show_http_backends(bool& changed, int& selected) {
    const Strings& strings = *config_->strings;
    ImGui::TextUnformatted(strings.http_backends.c_str());
    const auto& backends = config_->server.http_backends;
    // A pass may be waiting for the main thread (the public login): no second one meanwhile.
    const bool pass_running = startup_->pass_running();
    if (ImGui::BeginTable("##http_backends", 5, kTableFlags)) {
        ImGui::TableSetupColumn("Status");
        ImGui::TableSetupColumn("Protocol");
        ImGui::TableSetupColumn("Host");
        ImGui::TableSetupColumn("Port");
        ImGui::TableSetupColumn("");
        ImGui::TableHeadersRow();
        for (std::size_t row = 0; row < backends.size(); ++row) {
            const HttpBackendConfig& backend = backends[row];
            // The buttons carry the same labels in each row, so the row number on the ID stack
            // keeps them apart. The matching PopID is at the end of the row.
            ImGui::PushID(static_cast<int>(row));
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            // A copy for the queued edits, which outlive this row and possibly the record that
            // backend refers to.
            const std::string host_port = backend.host_port;
            if (backend.enable) {
                const ImVec4 colour = static_cast<ImVec4>(ImColor::HSV(0.4f, 0.6f, 0.6f));
                // The same colour for all three button states, so the button does not change under
                // the mouse. The count given to PopStyleColor must match these three pushes.
                ImGui::PushStyleColor(ImGuiCol_Button, colour);
                ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour);
                ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour);
                if (ImGui::Button(fmt::format("{} {}", icons::check, strings.enabled).c_str())) {
                    config_edits_.push_back([host_port](ConfigStruct& c) {
                        for (auto& entry : c.server.http_backends) {
                            if (entry.host_port == host_port) entry.enable = false;
                        }
                    });
                    changed = true;
                }
                ImGui::PopStyleColor(3);
            } else {
                ImGui::PushStyleColor(ImGuiCol_Button, static_cast<ImVec4>(ImColor::HSV(0.0f, 0.6f, 0.6f)));
                ImGui::PushStyleColor(ImGuiCol_ButtonHovered, static_cast<ImVec4>(ImColor::HSV(0.0f, 0.75f, 0.75f)));
                ImGui::PushStyleColor(ImGuiCol_ButtonActive, static_cast<ImVec4>(ImColor::HSV(0.0f, 0.9f, 0.9f)));
                ImGui::BeginDisabled(pass_running);
                if (ImGui::Button(fmt::format("{} {}", icons::xmark, strings.disabled).c_str())) {
                    config_edits_.push_back([host_port](ConfigStruct& c) {
                        for (auto& entry : c.server.http_backends) {
                            if (entry.host_port == host_port) entry.enable = true;
                        }
                    });
                    // Only a request: the pass has to start after the edit is published, because
                    // it walks the configuration it finds when it begins.
                    rerun_requested_ = true;
                    // Raised here and not first by the pass, so the progress popup below opens in
                    // this same frame.
                    startup_->set_initializing_backends(true);
                    changed = true;
                }
                ImGui::EndDisabled();
                ImGui::PopStyleColor(3);
            }
            ImGui::TableNextColumn();
            if (backend.ssl.enable) {
                ImGui::Text("%s HTTPS", icons::lock);
            } else {
                ImGui::Text("%s HTTP", icons::unlock);
                // IsItemHovered refers to the last item drawn, so this must directly follow the
                // text.
                if (ImGui::IsItemHovered()) ImGui::SetTooltip("This connection is not secure.");
            }
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(backend.host.c_str());
            ImGui::TableNextColumn();
            ImGui::Text("%d", backend.port);
            ImGui::TableNextColumn();
            if (ImGui::Button(icons::trash)) {
                logger_->debug("Remove backend {}", row);
                selected = static_cast<int>(row);
                confirm_http_removal_ = true;
            }
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    // The popup mirrors a flag that may be changed on another thread: it opens when the flag is up
    // and closes itself in the first frame that finds it down. It has no close button, as the null
    // pointer leaves it out.
    if (startup_->initializing_backends() && !ImGui::IsPopupOpen(kInitializingBackends)) {
        ImGui::OpenPopup(kInitializingBackends);
    }
    if (ImGui::BeginPopupModal(kInitializingBackends, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        if (startup_->initializing_backends()) {
            ImGui::Text("%c Initializing backends...", imgui_utils::spinner());
        } else {
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    show_http_removal_dialog(changed, selected);
}

// Works like the local removal dialog, but also takes down what is in use: the portals on this
// backend are closed first, then its client leaves the map and is stopped.
void Client::show_http_removal_dialog(bool& changed, int& selected) {
    if (confirm_http_removal_ && !ImGui::IsPopupOpen(kRemoveHttpBackend)) ImGui::OpenPopup(kRemoveHttpBackend);
    if (!ImGui::BeginPopupModal(kRemoveHttpBackend, &confirm_http_removal_, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    const auto& backends = config_->server.http_backends;
    if (selected < 0 || static_cast<std::size_t>(selected) >= backends.size()) {
        confirm_http_removal_ = false;
        selected = -1;
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    // A copy, since the queued edit uses it after this call has returned.
    const std::string host_port = backends[static_cast<std::size_t>(selected)].host_port;
    std::vector<std::string> keys;
    {
        // Only the keys are collected under the lock, which is released before anything is drawn
        // and before close_portals takes the same mutex. The list is built anew each frame, so
        // portals opened or closed meanwhile are counted.
        std::lock_guard lock(portals_mutex_);
        for (const auto& [key, entry] : portals_) {
            if (entry.backend->name == host_port) keys.push_back(key);
        }
    }
    if (!keys.empty()) {
        gui::wrapped_text("The following spectral portals are using this backend:");
        for (const std::string& key : keys) gui::wrapped_text(key);
        gui::wrapped_text("If you remove this backend, the associated spectral portals will be removed as well.");
    } else {
        gui::wrapped_text(
            "This backend is not being used by any spectral portals. It will just be removed from your config.");
    }
    ImGui::Separator();
    if (ImGui::Button("Remove")) {
        // Clients are stored under the MD5 hex of host_port, while the portals above are matched
        // by the client's name, which is compared with host_port itself.
        const std::string key = md5_hex(host_port);
        config_edits_.push_back([host_port](ConfigStruct& c) {
            auto& list = c.server.http_backends;
            // Removes each entry with this host_port, so duplicates go together.
            std::erase_if(list, [&](const HttpBackendConfig& entry) { return entry.host_port == host_port; });
        });
        changed = true;
        confirm_http_removal_ = false;
        close_portals(keys);
        // Takes over the map's share, so that the client outlives its erasure and can be stopped
        // after the lock is released. Joining the worker under the mutex would hold up everyone
        // else who needs the map.
        std::shared_ptr<BaseBackendClient> removed;
        {
            std::lock_guard lock(backends_.mutex);
            auto found = backends_.clients.find(key);
            if (found != backends_.clients.end()) {
                logger_->debug("Removing backend {}", key);
                removed = std::move(found->second);
                backends_.clients.erase(found);
            } else {
                // Not an error: a backend that was never connected has no client, and only its
                // configuration entry goes.
                logger_->debug("Backend {} not found, cannot remove it from backends", key);
            }
        }
        if (removed) {
            removed->request_stop();
            removed->join_load_collection_worker();
        }
        selected = -1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button(config_->strings->buttons.cancel.c_str())) {
        confirm_http_removal_ = false;
        selected = -1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace telmora
