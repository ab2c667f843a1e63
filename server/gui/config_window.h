#pragma once
// The engine's configuration window (Tools > View/Edit Configuration): language,
// look, memory limit, minimum disk space, the raw-data default and the local
// backends with adding and removing them. Each frame's changes are made on one
// copy of the settings, which is published and written once when anything changed.
// Main thread only.

#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "common/config_struct.h"
#include "common/gui/directory_picker.h"
#include "common/local_backend_edits.h"

namespace telmora {

class TelCentral;

struct SliderRange {
    float min = 0.0f;
    float max = 100.0f;
};

class ConfigWindow {
public:
    ConfigWindow();

    // Draws the window while `open` is set; its close button clears `open`. After a
    // frame that changed a setting the central controller, if any, takes the
    // active backend again.
    void show(bool& open, TelCentral* central);

    // The range of the "Memory Limit" slider for a memory limit method.
    static SliderRange memory_limit_range(int method);
    // The stored "Minimum Disk Space (GB)" once an edit of the field completes.
    static float completed_min_disk_space(float typed);

    // What the trash button of row `index` does: the active backend cannot go
    // ("Sorry, can't do that."); any other opens "Delete Data Directory?" with
    // every delete choice cleared.
    void request_removal(const ConfigStruct& config, int index);
    // What "Remove" does; true when `config` changed. The entry is removed, or, when
    // some of the chosen files could not be deleted (undeleted_files()), it stays,
    // rescanned, and the dialog stays open to say so.
    bool confirm_removal(ConfigStruct& config);
    void cancel_removal();
    // What "Add" does with the dialog's texts; true when an entry was appended.
    bool confirm_add(ConfigStruct& config);

    void set_new_backend_texts(const std::string& name, const std::string& data_directory);
    const std::string& add_error() const { return add_error_; }
    DeleteChoices& delete_choices() { return delete_choices_; }
    int pending_removal() const { return pending_removal_; }
    std::size_t undeleted_files() const { return undeleted_files_; }
    // Why the last "Remove" deleted nothing; empty when it went ahead.
    const std::string& removal_refusal() const { return removal_refusal_; }
    bool removal_open() const { return removal_open_; }
    bool sorry_open() const { return sorry_open_; }
    bool add_open() const { return add_open_; }
    gui::DirectoryPicker& directory_picker() { return directory_picker_; }

private:
    void show_language_selector(ConfigStruct& config, bool& changed);
    void show_look(ConfigStruct& config, bool& changed);
    void show_memory_limit(ConfigStruct& config, bool& changed);
    void show_min_disk_space(ConfigStruct& config, bool& changed);
    void show_local_backends(ConfigStruct& config, bool& changed);
    void show_add_local_backend(ConfigStruct& config, bool& changed);
    void show_remove_local_backend(ConfigStruct& config, bool& changed);

    std::shared_ptr<spdlog::logger> logger_;
    int language_index_ = -1;  // taken from the settings when the combo is first drawn
    bool add_open_ = false;
    bool removal_open_ = false;
    bool sorry_open_ = false;
    int pending_removal_ = -1;
    DeleteChoices delete_choices_;
    std::size_t undeleted_files_ = 0;
    std::string removal_refusal_;
    char name_[128] = {};
    char data_directory_[1024] = {};
    std::string add_error_;
    // The value being typed into "Minimum Disk Space (GB)"; stored once the edit completes.
    bool min_disk_space_editing_ = false;
    float min_disk_space_typed_ = 0.0f;
    gui::DirectoryPicker directory_picker_;
};

}  // namespace telmora
