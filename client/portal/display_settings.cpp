/*
 * Reads and writes the display choices of each collection and the last export folder as one YAML
 * map. Readers and savers alike start from load(), which turns a missing, unreadable or non-map
 * file into an empty map, so readers fall back to defaults and savers begin with a blank root. A
 * saver changes its own part of the tree just loaded and passes the whole tree to store(), which
 * replaces the file. Content is not cached, so a call sees the file as it is at that moment.
 */
#include "client/portal/display_settings.h"

#include <cmath>
#include <exception>
#include <span>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/storage/atomic_file.h"
#include "common/yaml_file.h"

namespace telmora {

namespace {

constexpr const char* kCollections = "collections";
constexpr const char* kExportFolder = "export_folder";
// Inclusive: 21 is accepted, 22 is logged and left out.
constexpr int kLastColormap = 21;

// A missing key, a list or map in its place and text that does not convert (colormap: abc read as
// int) all give nullopt, so callers cannot tell these cases apart.
template <typename T>
std::optional<T> value_of(const YAML::Node& node, const char* key) {
    const YAML::Node value = node[key];
    if (!value.IsDefined() || !value.IsScalar()) return std::nullopt;
    try {
        return value.as<T>();
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool CollectionDisplaySettings::operator==(const CollectionDisplaySettings& other) const {
    // Presence is compared first: once both sides agree on it, a set colour_range means the other
    // may be dereferenced too. The bounds are compared exactly, without tolerance.
    const bool same_range = colour_range.has_value() == other.colour_range.has_value() &&
                            (!colour_range || (colour_range->low == other.colour_range->low &&
                                               colour_range->high == other.colour_range->high));
    return same_range && colormap == other.colormap && psd_follows_colour_range == other.psd_follows_colour_range;
}

DisplaySettingsFile::DisplaySettingsFile(std::filesystem::path path)
    : path_(std::move(path)), logger_(named_logger_or_silent("Portal")) {}

YAML::Node DisplaySettingsFile::load() const {
    std::error_code error;
    // With the error code, exists() returns false instead of throwing when the path cannot be
    // examined. No warning is logged, since a first run has no file yet.
    if (!std::filesystem::exists(path_, error)) return YAML::Node(YAML::NodeType::Map);
    try {
        YAML::Node root = load_yaml_file(path_.string());
        if (root.IsMap()) return root;
        logger_->warn("Display settings {} hold no map; starting afresh", path_.string());
    } catch (const std::exception& e) {
        logger_->warn("Display settings {} cannot be read: {}; starting afresh", path_.string(), e.what());
    }
    return YAML::Node(YAML::NodeType::Map);
}

std::string DisplaySettingsFile::store(const YAML::Node& root) const {
    YAML::Emitter out;
    out << root;
    std::string text = out.c_str();
    text += "\n";
    const auto result = write_file_atomically(
        path_.string(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (result.ok()) return {};
    const std::string why = fmt::format("{} cannot be written: {}", path_.string(), result.error);
    logger_->warn("Display settings {}", why);
    return why;
}

CollectionDisplaySettings DisplaySettingsFile::collection(const std::string& collection_id) const {
    CollectionDisplaySettings settings;
    const YAML::Node collections = load()[kCollections];
    if (!collections.IsMap()) return settings;
    const YAML::Node entry = collections[collection_id];
    if (!entry.IsMap()) return settings;
    const auto low = value_of<double>(entry, "power_min");
    const auto high = value_of<double>(entry, "power_max");
    // Both bounds must be present, finite and in strict order: 2.5 and 61.0 pass, 5 and 5 do not.
    if (low && high && std::isfinite(*low) && std::isfinite(*high) && *low < *high) {
        settings.colour_range = PowerRange{*low, *high};
    } else if (low || high) {
        // A lone bound ends here too. When neither can be read, the entry simply has no range and
        // nothing is logged.
        logger_->warn("Display settings {}: the colour range of {} is not usable; the whole range is shown",
                      path_.string(), collection_id);
    }
    if (const auto colormap = value_of<int>(entry, "colormap")) {
        if (*colormap >= 0 && *colormap <= kLastColormap) {
            settings.colormap = colormap;
        } else {
            logger_->warn("Display settings {}: colour map {} of {} is not one of 0 to {}", path_.string(),
                          *colormap, collection_id, kLastColormap);
        }
    }
    settings.psd_follows_colour_range = value_of<bool>(entry, "psd_follows_colour_range").value_or(false);
    return settings;
}

std::optional<std::filesystem::path> DisplaySettingsFile::export_folder() const {
    const auto folder = value_of<std::string>(load(), kExportFolder);
    if (!folder || folder->empty()) return std::nullopt;
    return std::filesystem::path(*folder);
}

std::string DisplaySettingsFile::save_collection(const std::string& collection_id,
                                                 const CollectionDisplaySettings& settings) const {
    YAML::Node root = load();
    // Indexing a scalar by the collection id below would throw, so anything but a map is replaced
    // first.
    if (!root[kCollections].IsMap()) root[kCollections] = YAML::Node(YAML::NodeType::Map);
    // Built anew rather than edited: a range or colour map that is no longer set thereby
    // disappears from the file instead of keeping its old value.
    YAML::Node entry(YAML::NodeType::Map);
    if (settings.colour_range) {
        entry["power_min"] = settings.colour_range->low;
        entry["power_max"] = settings.colour_range->high;
    }
    if (settings.colormap) entry["colormap"] = *settings.colormap;
    entry["psd_follows_colour_range"] = settings.psd_follows_colour_range;
    root[kCollections][collection_id] = entry;
    return store(root);
}

std::string DisplaySettingsFile::save_export_folder(const std::filesystem::path& folder) const {
    YAML::Node root = load();
    root[kExportFolder] = folder.string();
    return store(root);
}

}  // namespace telmora
