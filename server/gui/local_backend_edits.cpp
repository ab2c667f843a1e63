/*
 * Checks, adds and removes entries in the list of local backends of the ConfigStruct it is given.
 * Adding does not run the checks, so a caller has to call check_new_local_backend first. Removal
 * works through the chosen file classes one by one: scanned_files turns the bare names of the last
 * scan into paths that exist as regular files now, those are deleted, and the list entry goes
 * last. The last scan only supplies candidates; the disk decides what is returned.
 */
#include "server/gui/local_backend_edits.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "common/data_directory_scan.h"

namespace telmora {

namespace fs = std::filesystem;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would give where char is signed.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// symlink_status does not follow links, so a link to a regular file gives false. A missing path or
// a failed lookup gives false too, instead of throwing.
bool is_plain_file(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

bool is_real_directory(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

void add_if_regular(const fs::path& path, std::vector<fs::path>& files) {
    if (!is_plain_file(path)) return;
    // Keeps each path once even when the scan lists a name twice, so the count logged before a
    // deletion is not inflated.
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
}

// The collection folders directly in the data directory, where tag files live.
std::vector<fs::path> tag_folders(const fs::path& root) {
    std::vector<fs::path> folders;
    std::error_code error;
    // With an error code, a directory that cannot be opened or read further ends the loop without
    // throwing, and the folders found so far are returned.
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        // A linked folder is passed over, so tag files outside the data directory are not reached
        // through it.
        if (data_directory_scan::is_tags_folder(it->path().filename().string()) && is_real_directory(it->path()))
            folders.push_back(it->path());
    }
    return folders;
}

const char* class_name(BackendFileClass file_class) {
    switch (file_class) {
        case BackendFileClass::downloads:
            return "download";
        case BackendFileClass::public_files:
            return "public";
        case BackendFileClass::prep:
            return "prep";
        case BackendFileClass::tags:
            return "tag";
    }
    return "";
}

}  // namespace

std::string check_new_local_backend(const std::string& name, const std::string& data_directory,
                                    const ConfigStruct& config) {
    if (name.empty()) return "Must specify a name";
    // Names are compared in lower case: "Survey" clashes with an existing "survey".
    const std::string key = lower(name);
    if (key == "telmora public") return "Name is reserved";
    for (const auto& backend : config.server.local_backends)
        if (lower(backend.name) == key) return "Name is not unique";
    // An HTTP backend occupies two names, its host alone and its host with port, and a local entry
    // may take neither.
    for (const auto& backend : config.server.http_backends)
        if (lower(backend.host) == key || lower(backend.host_port) == key) return "Name is not unique";
    if (data_directory.empty()) return "Must specify a directory";
    std::error_code error;
    // Follows links, so a link to a directory is accepted. A lookup that fails leaves a status for
    // which exists() is false, and the user gets the message of a missing directory.
    const fs::file_status status = fs::status(data_directory, error);
    if (!fs::exists(status)) return "Directory doesn't exist";
    if (!fs::is_directory(status)) return "This isn't a directory";
    return {};
}

void add_local_backend(ConfigStruct& config, const std::string& name, const std::string& data_directory) {
    config.server.local_backends.emplace_back(name, data_directory, true);
}

std::vector<fs::path> scanned_files(const LocalBackendConfig& backend, BackendFileClass file_class) {
    std::vector<fs::path> files;
    switch (file_class) {
        case BackendFileClass::downloads:
            for (const auto& name : backend.downloads_files)
                if (data_directory_scan::is_download_file(name)) add_if_regular(backend.downloads_path() / name, files);
            break;
        case BackendFileClass::public_files:
            for (const auto& name : backend.public_files)
                if (data_directory_scan::is_public_file(name)) add_if_regular(backend.public_path() / name, files);
            break;
        case BackendFileClass::prep:
            for (const auto& name : backend.prep_files) {
                if (!data_directory_scan::is_prep_file(name)) continue;
                // Both places are tried for each name, so one present in both yields two paths.
                add_if_regular(backend.prep_path() / name, files);
                add_if_regular(backend.prep_path() / "fragmented" / name, files);
            }
            break;
        case BackendFileClass::tags: {
            // Leaves before the data directory is listed, since without names there is nothing to
            // look up.
            if (backend.tags_files.empty()) break;
            const std::vector<fs::path> folders = tag_folders(backend.data_path());
            for (const auto& name : backend.tags_files) {
                if (!data_directory_scan::is_tag_file(name)) continue;
                // A name may occur in several collection folders and gives one path for each: 2
                // names and 3 folders mean up to 6 paths.
                for (const auto& folder : folders) add_if_regular(folder / name, files);
            }
            break;
        }
    }
    return files;
}

void remove_local_backend(ConfigStruct& config, std::size_t index, const DeleteChoices& choices,
                          spdlog::logger& logger) {
    auto& backends = config.server.local_backends;
    if (index >= backends.size()) return;
    // A reference into the vector, valid only until the erase below.
    const LocalBackendConfig& backend = backends[index];
    const std::pair<bool, BackendFileClass> classes[] = {
        {choices.downloads, BackendFileClass::downloads},
        {choices.public_files, BackendFileClass::public_files},
        {choices.prep, BackendFileClass::prep},
        {choices.tags, BackendFileClass::tags},
    };
    for (const auto& [chosen, file_class] : classes) {
        if (!chosen) continue;
        const std::vector<fs::path> files = scanned_files(backend, file_class);
        logger.debug("Deleting {} {} files", files.size(), class_name(file_class));
        // This overload throws on failure, which leaves the function before the erase. Files
        // deleted up to then stay deleted, and a second attempt skips them because scanned_files
        // no longer finds them.
        for (const auto& file : files) fs::remove(file);  // gone already: passed over
    }
    backends.erase(backends.begin() + static_cast<std::ptrdiff_t>(index));
    // Entries behind the erased one move down by one: with 3 active and 1 removed, the same
    // backend is now at 2. The comparison is signed, so a negative index is left as it is.
    if (static_cast<int>(index) < config.server.current_local_backend) --config.server.current_local_backend;
}

}  // namespace telmora
