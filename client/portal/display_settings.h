#pragma once
// How each collection is shown, kept from one opening to the next: its colour range (Min
// and Max Power), its colour map and whether its PSD follows the colour range; and the
// folder "Export view" last wrote to. One YAML file in the overlay settings folder,
// "com.telmora.portal_display.yaml":
//
//   export_folder: /home/me/pictures
//   collections:
//     <collection id>:
//       power_min: 2.5
//       power_max: 61.0
//       colormap: 16
//       psd_follows_colour_range: false
//
// Every write reads the file again and replaces only its own entry, so that the portals of
// other collections keep theirs; the file is replaced whole, never left half written.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

#include "client/portal/psd_range.h"

namespace telmora {

inline constexpr const char* kDisplaySettingsFile = "com.telmora.portal_display.yaml";

struct CollectionDisplaySettings {
    std::optional<PowerRange> colour_range;  // none: the collection's whole power range
    std::optional<int> colormap;             // none: the configured colour map
    bool psd_follows_colour_range = false;

    bool operator==(const CollectionDisplaySettings& other) const;
};

class DisplaySettingsFile {
public:
    explicit DisplaySettingsFile(std::filesystem::path path);

    // The collection's entry; defaults when the file, the entry or a value is missing or
    // not usable (a value out of range is logged and left out).
    CollectionDisplaySettings collection(const std::string& collection_id) const;
    std::optional<std::filesystem::path> export_folder() const;

    // Empty on success, else why the file could not be written (also logged).
    std::string save_collection(const std::string& collection_id, const CollectionDisplaySettings& settings) const;
    std::string save_export_folder(const std::filesystem::path& folder) const;

    const std::filesystem::path& path() const { return path_; }

private:
    // The file's content; an empty map when it is missing, unreadable or not a map.
    YAML::Node load() const;
    std::string store(const YAML::Node& root) const;

    std::filesystem::path path_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace telmora
