/*
 * Checks each listed name step by step and removes the file only when refusal() returns an empty
 * text. A refused or failed name does not stop the others, and each name is counted once, so
 * deleted plus failed equals the length of the list.
 */
#include "client/frontend/data_file_removal.h"

#include <system_error>

namespace telmora {

namespace fs = std::filesystem;

namespace {

// Why `relative` may not be deleted below `root`, or an empty text.
std::string refusal(const fs::path& root, const fs::path& relative) {
    if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return "not a relative path";
    fs::path walked = root;
    std::error_code error;
    for (const fs::path& step : relative) {
        // An empty step comes from a trailing slash, as in "public/".
        if (step == ".." || step == "." || step.empty()) return "not a plain path";
        walked /= step;
        // symlink_status looks at the link itself; status would follow it and hide it.
        const fs::file_status status = fs::symlink_status(walked, error);
        if (error) return error.message();
        if (fs::is_symlink(status)) return "symbolic link";
    }
    if (!fs::is_regular_file(fs::symlink_status(walked, error)) || error) return "not a regular file";
    return {};
}

}  // namespace

DataFileRemoval remove_data_files(const fs::path& data_directory, const std::vector<std::string>& files,
                                  spdlog::logger& logger) {
    DataFileRemoval result;
    if (!data_directory.is_absolute()) {
        logger.error("Not deleting files of data directory {}: not an absolute path", data_directory.string());
        // Every name counts as failed, so the caller's totals still add up.
        result.failed = files.size();
        return result;
    }
    std::error_code error;
    for (const std::string& name : files) {
        if (const std::string why = refusal(data_directory, fs::path(name)); !why.empty()) {
            logger.error("Not deleting {} in {}: {}", name, data_directory.string(), why);
            ++result.failed;
            continue;
        }
        // remove returns false without an error when the file has vanished since the check; that
        // counts as failed too.
        if (!fs::remove(data_directory / name, error) || error) {
            logger.error("Unable to delete {} in {}: {}", name, data_directory.string(),
                         error ? error.message() : "already gone");
            ++result.failed;
            continue;
        }
        ++result.deleted;
    }
    return result;
}

}  // namespace telmora
