#pragma once
// Finds and loads the overlay plug-in libraries once per process. A library is
// loaded only from a folder that no one but its owner (the user or root) may write
// to, and only when it is a regular ".so" file, not a symlink, owned by the user or
// root and writable by its owner only; its factory is probed once before it is kept.
// Loaded libraries stay loaded for the process's lifetime.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "client/overlays/overlay_iface.h"
#include "common/platform.h"

namespace telmora {

class PluginFactories {
public:
    using Factory = telmora_plugins::OverlayIface* (*)();

    // One folder entry's outcome: loaded, or refused for `reason`.
    struct Entry {
        std::string name;
        bool loaded = false;
        std::string reason;
    };
    // A scan: its entries, or the reason the whole folder was refused.
    struct ScanReport {
        std::string refusal;
        std::vector<Entry> entries;
    };

    static constexpr std::string_view kPrefix = "libtelmora_plugin_explorer_overlay_";
    static constexpr std::string_view kSuffix = "_rel";

    // The process-wide instance.
    static PluginFactories& instance();

    PluginFactories() = default;
    PluginFactories(const PluginFactories&) = delete;
    PluginFactories& operator=(const PluginFactories&) = delete;

    // The first call scans the configured share directory's plug-in folder; later
    // calls do nothing. The overload takes the share directory itself.
    void load_overlay_plugins();
    void load_overlay_plugins(const std::filesystem::path& share_directory);

    // The share directory's plug-in folder, checked up to the share directory; a
    // relative share directory is refused as a whole. Loaded factories are appended.
    ScanReport scan_share_directory(const std::filesystem::path& share_directory);

    // share_directory / "plugins" / "explorer" / "overlay".
    static std::filesystem::path plugin_folder(const std::filesystem::path& share_directory);

    // Scans `folder`, first checking it and every parent up to `trusted_root` (the
    // folder alone when `trusted_root` is empty). Loaded factories are appended.
    ScanReport scan_overlay_plugin_dir(const std::filesystem::path& folder,
                                       const std::filesystem::path& trusted_root = {});

    // Loads one library and probes its factory; on refusal returns none and sets `reason`.
    std::optional<Factory> load_overlay_plugin(const std::filesystem::path& file, std::string& reason);

    std::vector<Factory> factories() const;
    bool loaded() const;

private:
    std::shared_ptr<spdlog::logger> logger();

    mutable std::recursive_mutex guard_;
    std::shared_ptr<spdlog::logger> logger_;
    std::vector<Factory> factories_;
    std::vector<platform::DynamicLibrary> libraries_;
    bool loaded_ = false;
};

}  // namespace telmora
