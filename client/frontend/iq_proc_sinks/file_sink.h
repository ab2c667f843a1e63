#pragma once
// The IQ sink that writes a file processor's output to disk, as one raw cf32 file or as a
// SigMF recording (.sigmf-data and .sigmf-meta). Its settings choose the file type, the
// naming pattern, the byte order, the SigMF layout and the output folder.
//
// consume_file runs on the processing handler's worker thread; the settings window, the
// output view and the settings file run on the GUI thread. A consume works on a copy of
// the settings taken under the mutex the settings window holds while drawing.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>

#include "client/frontend/iq_proc_sinks/sink_base.h"
#include "common/gui/directory_picker.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

inline constexpr std::array<const char*, 2> filesink_filetype_options = {"sigmf", "cf32"};
inline constexpr std::array<const char*, 2> filesink_pattern_options = {"auto", "custom"};
inline constexpr std::array<const char*, 3> filesink_endian_options = {"big", "little", "system"};
inline constexpr std::array<const char*, 1> filesink_layout_options = {"interleaved"};

class FileSink : public SinkBase {
public:
    static constexpr const char* kId = "com.telmora.iq_sink.file_sink";

    enum OutputState : int { kNothingWritten = 0, kInProgress = 1, kComplete = 2, kFailed = 3 };

    // share_path: the configuration's share directory, the default output folder and the
    // base of a relative one.
    FileSink(std::shared_ptr<TelCollection> collection, std::filesystem::path share_path);

    ~FileSink() override;
    std::string id() override { return kId; }
    void reload_config(const std::string& path) override;
    void show_settings() override;
    void show_output() override;
    std::int32_t window_flags() override { return 64; }  // always auto-resize
    void reserved_hook_a() override {}
    void reserved_hook_b() override {}
    void reserved_hook_c() override {}
    void consume_file(const IQChannels& output, const PortalBounds& region, const std::string& proc_id) override;
    void consume_audio(const IQChannels&, const ExtractedIQ&) override {}
    void save_config(const std::string& path) override;

    int output_state() const { return output_state_.load(); }

    // The settings as the settings window shows them; a copy taken under the mutex.
    struct Settings {
        int filetype_index = 0;
        std::string filetype;
        int pattern_index = 0;
        std::string pattern;
        int endian_index = 0;
        std::string endian;
        int byte_order = 1;  // 0 big-endian, 1 little-endian
        int layout_index = 0;
        std::string layout;
        std::string output_dir;
        std::string file_name;  // typed custom name, or the last automatic one
        std::string settings_path;
    };
    Settings settings() const;
    // For the host and tests: what typing into the settings window would do.
    void set_output_dir(const std::string& dir);
    void set_custom_file_name(const std::string& name);
    // Chooses "auto" or "custom" naming; false for any other text.
    bool set_pattern(const std::string& pattern);
    // The folder dialog behind "Browse"; drawn by show_settings.
    gui::DirectoryPicker& directory_picker() { return picker_; }
    // Makes `dir` the output folder and saves the settings, so that the choice is kept.
    void choose_output_dir(const std::filesystem::path& dir);
    // The raw-data panel's line for a file processor: where its files go, and a button
    // that chooses another folder (kept).
    void show_output_folder();
    gui::DirectoryPicker& output_folder_picker() { return folder_picker_; }

private:
    // Number of bytes of the text buffers the settings window edits.
    static constexpr std::size_t kOutputDirBytes = 3840;
    static constexpr std::size_t kFileNameBytes = 255;

    Settings snapshot_locked() const;
    bool write_cf32(const IQChannels& output, const Settings& settings, const std::filesystem::path& dir,
                    const std::string& stem);
    bool write_sigmf(const IQChannels& output, const PortalBounds& region, const std::string& proc_id,
                     const Settings& settings, const std::filesystem::path& dir, const std::string& stem);
    void set_endian_locked(int index);
    void reset_to_defaults_locked();
    std::filesystem::path output_folder(const Settings& settings) const;

    std::shared_ptr<spdlog::logger> logger_;
    std::filesystem::path share_path_;
    std::shared_ptr<TelCollection> collection_;
    std::atomic<int> output_state_{kNothingWritten};

    mutable std::mutex settings_mutex_;
    int filetype_index_ = 0;
    std::string filetype_;
    int pattern_index_ = 0;
    std::string pattern_;
    int endian_index_ = 0;
    std::string endian_;
    int byte_order_ = 1;
    int layout_index_ = 0;
    std::string layout_;
    std::array<char, kOutputDirBytes> output_dir_{};
    std::array<char, kFileNameBytes> file_name_{};
    std::string settings_path_;
    gui::DirectoryPicker picker_;
    gui::DirectoryPicker folder_picker_{"Raw Data Output Folder"};
};

}  // namespace telmora
