/*
 * Keeps two licence decisions in atomic flags, each backed by a small YAML file. A setter changes
 * its flag, writes its file and marks the state dirty; the next query, for either program, reloads
 * both flags from disk before it answers. While nothing is dirty, a query only reads its flag and
 * touches no file. A file that cannot be read is logged and counts as a refusal.
 */
#include "common/eula.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include "common/config.h"
#include "common/storage/atomic_file.h"
#include "common/yaml_file.h"

namespace telmora {

namespace fs = std::filesystem;

// spdlog::get returns null when no logger has that name. The fallback must come before the two
// loads, because read_accepted logs through this pointer.
Eula::Eula() : config(Config::config_struct()), logger(spdlog::get("Eula")) {
    if (!logger) logger = spdlog::default_logger();
    load_explorer();
    load_engine();
    dirty = false;
}

bool Eula::engine_accepted() {
    reload_if_dirty();
    return engine_flag.load();
}

bool Eula::explorer_accepted() {
    reload_if_dirty();
    return explorer_flag.load();
}

void Eula::set_engine_accepted(bool accepted) {
    engine_flag.exchange(accepted);
    store(kEngineFile, accepted);
}

void Eula::set_explorer_accepted(bool accepted) {
    explorer_flag.exchange(accepted);
    store(kExplorerFile, accepted);
}

void Eula::load_engine() { engine_flag.store(read_accepted(kEngineFile)); }

void Eula::load_explorer() { explorer_flag.store(read_accepted(kExplorerFile)); }

void Eula::reload_if_dirty() {
    if (!dirty.load()) return;
    load_explorer();
    load_engine();
    dirty = false;
}

fs::path Eula::file_path(std::string_view name) const { return fs::path(config->share_path) / name; }

bool Eula::read_accepted(std::string_view name) const {
    const fs::path path = file_path(name);
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // Tested before the error code, because a missing file can set that too; having no decision
    // yet is not logged as an error.
    if (status.type() == fs::file_type::not_found) return false;
    if (error) {
        logger->error("EULA file {} cannot be checked: {}; counted as not accepted", path.string(), error.message());
        return false;
    }
    try {
        const YAML::Node root = load_yaml_file(path.string());
        if (!root.IsMap()) return false;  // empty file, or no map at all
        const YAML::Node accepted = root["accepted"];
        // The value itself is not examined: 1700000000 gives true, while ~ or a missing key gives
        // false. IsDefined must come first, since IsNull throws on the node returned for a missing
        // key.
        return accepted.IsDefined() && !accepted.IsNull();
    } catch (const std::exception& e) {  // YAML errors, and anything but a regular file in its place
        logger->error("EULA file {} cannot be read: {}; counted as not accepted", path.string(), e.what());
        return false;
    }
}

void Eula::store(std::string_view name, bool accepted) {
    const fs::path path = file_path(name);
    YAML::Node root(YAML::NodeType::Map);
    if (accepted) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        root["accepted"] = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    } else {
        root["accepted"] = YAML::Null;
    }
    YAML::Emitter emitter;
    emitter << root;

    if (const auto result = write_text_atomically(path.string(), std::string(emitter.c_str()) + "\n"); !result.ok())
        logger->error("EULA decision could not be stored in {}: {}", path.string(), result.message());
    // The next query rereads both files, so a decision that was not stored does not last.
    dirty = true;
}

}  // namespace telmora
