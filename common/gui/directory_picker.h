#pragma once
// A modal dialog that picks a folder: it lists only the folders of its current
// folder, goes up and into folders, creates a new folder and closes on Escape.
// It starts in the process's working directory and hands back an absolute path.
//
// The owner calls open() from its "Browse" button and display() every frame at the
// same place (inside the dialog holding the button, if any), then takes the
// result once with has_selected()/selected()/clear_selected().

#include <filesystem>
#include <string>
#include <vector>

namespace telmora::gui {

class DirectoryPicker {
public:
    explicit DirectoryPicker(std::string title = "Select Directory");

    void open();
    // Opens in `start` when it is a folder that can be read, else where it was.
    void open(const std::filesystem::path& start);
    void close();
    bool is_open() const { return open_ || open_requested_; }
    // Draws the dialog while it is open.
    void display();

    // Set by OK: the highlighted folder inside the current folder, or the current
    // folder when none is highlighted.
    bool has_selected() const { return has_selected_; }
    const std::filesystem::path& selected() const { return selected_; }
    void clear_selected();

    const std::filesystem::path& current_directory() const { return current_; }
    // Folder names of the current folder, sorted; regular files are never listed.
    const std::vector<std::string>& folders() const { return folders_; }
    // Why the current folder could not be read; empty when it could.
    const std::string& error() const { return error_; }
    const std::string& highlighted() const { return highlighted_; }

    // Re-reads the current folder.
    void refresh();
    void enter(const std::string& name);
    void go_up();
    void highlight(const std::string& name);
    // Creates a folder in the current folder and highlights it; returns why it
    // could not, or an empty text.
    std::string create_folder(const std::string& name);
    // What OK does: records the selection and closes.
    void confirm();

private:
    void show_new_folder_row();

    std::string title_;
    std::filesystem::path current_;
    std::vector<std::string> folders_;
    std::string error_;
    std::string highlighted_;
    bool open_ = false;
    bool open_requested_ = false;
    bool has_selected_ = false;
    std::filesystem::path selected_;
    bool naming_new_folder_ = false;
    char new_folder_name_[256] = {};
    std::string new_folder_error_;
};

}  // namespace telmora::gui
