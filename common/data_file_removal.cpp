/*
 * Deletes scanned data files in two steps: bare names from the backend's lists become relative
 * paths that exist now, then each path is checked component by component just before its removal.
 * remove_chosen_data_files ties these together, taking the prep lock first when prep files are
 * chosen and summing the counts per category. One file's failure does not stop the rest. The
 * backend is not modified, so its lists and byte counts stay as scanned until populate runs again.
 */
#include "common/data_file_removal.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "common/data_directory_scan.h"
#include "common/prep_folder_lock.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// Why `relative` may not be deleted below `root`, or an empty text.
std::string refusal(const fs::path& root, const fs::path& relative) {
    // Joining an absolute path, or one with another root name, would replace the root instead of
    // extending it.
    if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return "not a relative path";
    fs::path walked = root;
    std::error_code error;
    for (const fs::path& step : relative) {
        // A trailing slash yields an empty last step, so "public/" is refused here.
        if (step == ".." || step == "." || step.empty()) return "not a plain path";
        walked /= step;
        // symlink_status looks at the link itself, where status would follow it and never report
        // one. For public/x the walk tests root/public and then root/public/x; the root itself is
        // not tested.
        const fs::file_status status = fs::symlink_status(walked, error);
        if (error) return error.message();
        if (fs::is_symlink(status)) return "symbolic link";
    }
    if (!fs::is_regular_file(fs::symlink_status(walked, error)) || error) return "not a regular file";
    return {};
}

bool present(const fs::path& path) {
    std::error_code error;
    // Only a definite absence counts as gone. A dangling link or a failed query counts as present,
    // so the file goes on to be refused and logged instead of vanishing silently.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

}  // namespace

std::vector<std::string> listed_data_files(const LocalBackendConfig& backend, DataFileCategory category) {
    const fs::path root = backend.data_path();
    std::vector<fs::path> folders;
    const std::vector<std::string>* names = nullptr;
    bool (*recognised)(const std::string&) = nullptr;
    switch (category) {
        case DataFileCategory::downloads:
            folders = {"downloads"};
            names = &backend.downloads_files;
            recognised = data_directory_scan::is_download_file;
            break;
        case DataFileCategory::public_files:
            folders = {"public"};
            names = &backend.public_files;
            recognised = data_directory_scan::is_public_file;
            break;
        case DataFileCategory::prep:
            folders = {"prep", fs::path("prep") / "fragmented"};
            names = &backend.prep_files;
            recognised = data_directory_scan::is_prep_file;
            break;
        case DataFileCategory::tags: {
            names = &backend.tags_files;
            recognised = data_directory_scan::is_tag_file;
            for (const fs::path& parent : {fs::path(), fs::path("public")}) {
                std::error_code error;
                // The error-code forms keep a missing or unreadable parent from throwing: the loop
                // ends and folders found so far are kept. The empty parent stands for the data
                // directory itself.
                for (fs::directory_iterator it(root / parent, error), end; !error && it != end; it.increment(error)) {
                    if (data_directory_scan::is_tags_folder(it->path().filename().string())) {
                        folders.push_back(parent / it->path().filename());
                    }
                }
            }
            break;
        }
    }
    std::vector<std::string> paths;
    // Each name is tried in each folder, since the lists do not say where it was found. A name in
    // both prep and prep/fragmented is listed twice and gives four candidates, of which two
    // distinct paths remain.
    for (const std::string& name : *names) {
        if (!recognised(name)) continue;
        for (const fs::path& folder : folders) {
            const fs::path relative = folder / name;
            const std::string text = relative.generic_string();
            // The same tag name may be listed from several collection folders.
            if (present(root / relative) && std::find(paths.begin(), paths.end(), text) == paths.end()) {
                paths.push_back(text);
            }
        }
    }
    return paths;
}

DataFileRemoval remove_data_files(const fs::path& data_directory, const std::vector<std::string>& files,
                                  spdlog::logger& logger) {
    DataFileRemoval result;
    if (!data_directory.is_absolute()) {
        logger.error("Not deleting files of data directory {}: not an absolute path", data_directory.string());
        result.failed = files.size();
        return result;
    }
    std::error_code error;
    for (const std::string& name : files) {
        // Gone since it was listed: nothing to delete.
        if (!present(data_directory / name) && !fs::path(name).is_absolute() && !name.empty()) continue;
        // Empty and absolute names pass over the test for vanished files above, so that they are
        // refused and counted here.
        if (const std::string why = refusal(data_directory, fs::path(name)); !why.empty()) {
            logger.error("Not deleting {} in {}: {}", name, data_directory.string(), why);
            ++result.failed;
            continue;
        }
        // remove returns false without an error when the file disappeared after the check, and
        // that counts as failed. A file gone before the check counts as neither: of five names,
        // one gone, one link and three removed give deleted 3, failed 1.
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

DataFileRemoval remove_chosen_data_files(const LocalBackendConfig& backend, const DeleteChoices& choices,
                                         spdlog::logger& logger) {
    const struct {
        bool chosen;
        DataFileCategory category;
        const char* what;
    } categories[] = {{choices.downloads, DataFileCategory::downloads, "download"},
                      {choices.public_files, DataFileCategory::public_files, "public"},
                      {choices.prep, DataFileCategory::prep, "prep"},
                      {choices.tags, DataFileCategory::tags, "tag"}};
    DataFileRemoval total;
    // A running job's prep files are its working state: deleting them under it would make it
    // fail later on reasons that do not say why.
    std::optional<PrepFolderLock> prep_lock;
    // Taken before any category is touched, so a refusal leaves the other chosen categories
    // undeleted too, with both counts at zero. The optional lives at function scope, which holds
    // the lock until the return.
    if (choices.prep) {
        try {
            prep_lock.emplace(backend.prep_path());
        } catch (const std::exception& e) {
            logger.error("No files of {} deleted: {}", backend.data_path().string(), e.what());
            total.refusal = e.what();
            return total;
        }
    }
    for (const auto& category : categories) {
        if (!category.chosen) continue;
        // Listed right before deletion and, for prep, under the lock. Files whose names appeared
        // only after the last scan are not in the lists and stay.
        const std::vector<std::string> files = listed_data_files(backend, category.category);
        logger.debug("Deleting {} {} files", files.size(), category.what);
        const DataFileRemoval removal = remove_data_files(backend.data_path(), files, logger);
        total.deleted += removal.deleted;
        total.failed += removal.failed;
    }
    return total;
}

}  // namespace telmora
