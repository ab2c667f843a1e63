/*
 * Scans a plug-in folder, filters its files by type, name and ownership, and keeps the factory of
 * each library that passes a trial creation. Control runs from load_overlay_plugins through the
 * scan functions to load_overlay_plugin, which reports a refusal as text for the scan's entry. The
 * recursive guard_ covers the shared lists, the logger and the loaded flag, and is taken again at
 * each level. Libraries are stored beside the factories because a factory pointer is only valid
 * while its library stays loaded.
 */
#include "client/overlays/plugin_factories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>

#include "client/overlays/plugin_export_checks.h"
#include "common/config.h"
#include "common/logging.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// Why a file or folder with this status must not be trusted, or empty.
std::string ownership_refusal(const struct stat& status) {
    // Mode 0775 is refused for its group write bit, while 0755 goes on to the owner check.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "group or world writable";
    if (status.st_uid != ::geteuid() && status.st_uid != 0) return "not owned by user or root";
    return {};
}

// Why `folder` must not be searched, or empty.
std::string folder_refusal(const fs::path& folder) {
    struct stat status {};
    // lstat describes a link itself; stat would follow it and the symlink test below could never
    // match.
    if (::lstat(folder.c_str(), &status) != 0) return "cannot be read";
    if (S_ISLNK(status.st_mode)) return "symlink";
    if (!S_ISDIR(status.st_mode)) return "not a directory";
    return ownership_refusal(status);
}

}  // namespace

PluginFactories& PluginFactories::instance() {
    static PluginFactories factories;
    return factories;
}

std::shared_ptr<spdlog::logger> PluginFactories::logger() {
    // Created on first use without locking here, so callers must already hold guard_.
    if (!logger_) logger_ = named_logger_or_silent("PluginFactories");
    return logger_;
}

fs::path PluginFactories::plugin_folder(const fs::path& share_directory) {
    return share_directory / "plugins" / "explorer" / "overlay";
}

void PluginFactories::load_overlay_plugins() {
    {
        // This early check spares a repeated call the configuration lookup. The lock is released
        // before that lookup, so another thread may load in between; the overload therefore tests
        // loaded_ again under its own lock.
        std::lock_guard lock(guard_);
        if (loaded_) return;
    }
    load_overlay_plugins(Config::share_path());
}

void PluginFactories::load_overlay_plugins(const fs::path& share_directory) {
    // Held across the whole scan, so a second caller waits and then finds loaded_ set. The scan
    // functions lock guard_ again, which needs a recursive mutex.
    std::lock_guard lock(guard_);
    if (loaded_) return;
    const ScanReport report = scan_share_directory(share_directory);
    if (!report.refusal.empty()) logger()->warn("Overlay plugins not loaded: {}", report.refusal);
    logger()->debug("Loaded {} overlay plugins", factories_.size());
    // Set after a refused or empty scan as well, so later calls do not retry.
    loaded_ = true;
}

PluginFactories::ScanReport PluginFactories::scan_share_directory(const fs::path& share_directory) {
    // A relative share directory would make the folder depend on the working directory.
    if (!share_directory.is_absolute()) return ScanReport{"share path not absolute", {}};
    return scan_overlay_plugin_dir(plugin_folder(share_directory), share_directory);
}

PluginFactories::ScanReport PluginFactories::scan_overlay_plugin_dir(const fs::path& folder,
                                                                     const fs::path& trusted_root) {
    std::lock_guard lock(guard_);
    ScanReport report;
    std::error_code error;
    const fs::file_status link = fs::symlink_status(folder, error);
    // symlink_status does not follow the last link, so a link pointing to itself looks fine until
    // status resolves it and reports the loop. A dangling link gets past this step and is refused
    // as a symlink in the walk below.
    if (!error && fs::exists(link)) (void)fs::status(folder, error);
    // A symlink loop or an unreadable parent is refused; only a missing folder is no error.
    if (error && error != std::errc::no_such_file_or_directory) {
        report.refusal = "folder cannot be resolved: " + error.message();
        logger()->warn("Overlay plugin folder {} refused: {}", folder.string(), report.refusal);
        return report;
    }
    if (!fs::exists(link)) {
        logger()->info("Overlay plugins directory ({}) does not exist. Skipping overlay plugin load", folder.string());
        return report;
    }
    // The folder and its parents up to the trusted root must be writable by their owner only.
    fs::path root = trusted_root.lexically_normal();
    // A trailing slash leaves an empty last component: "/opt/share/" is cut to "/opt/share", as
    // otherwise it would never equal a folder reached by the upward walk.
    if (!root.empty() && !root.has_filename()) root = root.parent_path();
    fs::path current = folder.lexically_normal();
    if (!current.has_filename()) current = current.parent_path();
    for (;;) {
        // The check comes before the stop test, so the root itself is checked too. With root
        // /opt/t the walk covers overlay, explorer, plugins and /opt/t.
        const std::string refusal = folder_refusal(current);
        if (!refusal.empty()) {
            report.refusal = "folder " + refusal;
            logger()->warn("Overlay plugin folder {} refused: {}", current.string(), refusal);
            return report;
        }
        // An empty root stops after the folder itself. A root that is not an ancestor is never
        // met, so the walk ends at the top, where a path is its own parent.
        if (root.empty() || current == root || !current.has_parent_path() ||
            current.parent_path() == current)
            break;
        current = current.parent_path();
    }

    // Paths are gathered before any library is loaded, so a listing error halfway refuses the
    // folder with nothing loaded from it.
    std::vector<fs::path> paths;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        paths.push_back(it->path());
    }
    if (error) {
        report.refusal = "folder cannot be listed";
        logger()->warn("Overlay plugin folder {} cannot be listed: {}", folder.string(), error.message());
        return report;
    }
    // Directory order is unspecified; sorting makes the load order, and with it the order of
    // factories_, repeatable.
    std::sort(paths.begin(), paths.end());

    for (const fs::path& path : paths) {
        Entry entry;
        entry.name = path.filename().string();
        // The stem drops only the last extension: a name ending in "_rel.so.1" has a stem ending
        // in "_rel.so" and fails the suffix test.
        const std::string stem = path.stem().string();
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            entry.reason = "cannot be read";
        } else if (S_ISLNK(status.st_mode)) {
            entry.reason = "symlink";
        } else if (!S_ISREG(status.st_mode)) {
            logger()->debug("{} not a file, skip", path.string());
            entry.reason = "not a regular file";
        } else if (stem.size() < kPrefix.size() || stem.compare(0, kPrefix.size(), kPrefix) != 0) {
            logger()->info("{} doesn't match prefix, skip", stem);
            entry.reason = "wrong prefix";
        } else if (stem.size() < kSuffix.size() ||
                   stem.compare(stem.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
            logger()->info("{} doesn't match suffix, skip", stem);
            entry.reason = "wrong suffix";
        } else if (path.extension() != ".so") {
            entry.reason = "not a .so file";
        } else {
            entry.reason = ownership_refusal(status);
        }
        // An empty reason means that every test above passed.
        if (entry.reason.empty()) {
            logger()->info("Attempting to load matching file: {}", stem);
            // A failed load fills entry.reason and logs its own warning, so the branch below
            // handles only files turned down before loading.
            if (auto factory = load_overlay_plugin(path, entry.reason)) {
                factories_.push_back(*factory);
                entry.loaded = true;
            }
        } else if (entry.reason != "wrong prefix" && entry.reason != "wrong suffix" &&
                   entry.reason != "not a regular file") {
            logger()->warn("Overlay plugin {} refused: {}", path.string(), entry.reason);
        }
        // Refused files are recorded as well, so the report has one entry for each path listed.
        report.entries.push_back(std::move(entry));
    }
    return report;
}

std::optional<PluginFactories::Factory> PluginFactories::load_overlay_plugin(const fs::path& file,
                                                                             std::string& reason) {
    std::lock_guard lock(guard_);
    platform::DynamicLibrary library(file);
    if (!library.loaded()) {
        logger()->warn("Failed to load overlay plugin: {} ({})", file.string(), library.error());
        reason = "cannot load: " + library.error();
        return std::nullopt;
    }
    void* entry = library.symbol("createOverlayPlugin");
    if (entry == nullptr) {
        // Only a library without a usable export is unloaded again (here, with `library`).
        logger()->warn("Failed to locate module entry point.");
        reason = "no createOverlayPlugin export";
        return std::nullopt;
    }
    // Calling a data object as the factory would jump into data.
    if (!is_function_symbol(entry)) {
        logger()->warn("Overlay plugin {}: createOverlayPlugin is not a function", file.string());
        reason = "createOverlayPlugin is not a function";
        return std::nullopt;
    }
    auto factory = reinterpret_cast<Factory>(entry);
    // A factory that failed may have left state behind, so its library stays loaded too.
    libraries_.push_back(std::move(library));
    try {
        telmora_plugins::OverlayIface* made = factory();
        if (made == nullptr) {
            logger()->warn("Failed to create overlay plugin.");
            reason = "factory returned null";
            return std::nullopt;
        }
        // Something else cannot even be deleted safely: it is left alone.
        if (!is_overlay_object(made)) {
            logger()->warn("Overlay plugin {}: factory returned something that is not an overlay", file.string());
            reason = "factory returned something that is not an overlay";
            return std::nullopt;
        }
        // The trial object is destroyed at the end of this block; only the factory is kept.
        std::unique_ptr<telmora_plugins::OverlayIface> probe(made);
    } catch (const std::exception& e) {
        logger()->warn("Failed to create overlay plugin: {}", e.what());
        reason = std::string("factory failed: ") + e.what();
        return std::nullopt;
    } catch (...) {
        logger()->warn("Failed to create overlay plugin: {}", "unknown exception");
        reason = "factory failed: unknown exception";
        return std::nullopt;
    }
    // The caller must store the factory: a direct call keeps the library loaded but adds nothing
    // to factories_.
    return factory;
}

std::vector<PluginFactories::Factory> PluginFactories::factories() const {
    // The list is copied under the lock, so the caller can walk its copy while another scan
    // appends.
    std::lock_guard lock(guard_);
    return factories_;
}

bool PluginFactories::loaded() const {
    std::lock_guard lock(guard_);
    return loaded_;
}

}  // namespace telmora
