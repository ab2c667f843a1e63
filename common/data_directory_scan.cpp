/*
 * Measures a local backend's disk use by listing the recognised files in its folders and adding up
 * their sizes, and switches the backend off when that fails in certain ways. populate drives it:
 * it resolves the data directory, probes it, runs the scans of the separate folders, then asks for
 * the volume's free space and sums the totals. The scans fill the backend's own lists and
 * counters, and the lists hold bare file names without their folder. The name tests are exported
 * so that data_file_removal.cpp can apply the same patterns before it deletes.
 */
#include "common/data_directory_scan.h"

#include <filesystem>
#include <regex>
#include <system_error>

#include <spdlog/spdlog.h>

#include "common/config_struct.h"
#include "common/path_checks.h"

namespace telmora {

namespace fs = std::filesystem;

namespace data_directory_scan {

namespace {

// Collections with IQ data also carry .iqm/.iqs files, and finished ones a .uuid:
// they take disk space like the rest, so they are counted too.
const std::regex& download_pattern() {
    // Compiled on the first call and kept, as in the functions below, so a long listing does not
    // rebuild the regex for each name.
    static const std::regex pattern(R"(^blc.*_guppi_.*\.raw(\.partial)?$)");
    return pattern;
}
const std::regex& public_pattern() {
    static const std::regex pattern(R"(^[a-f0-9]{32}\.(tmc|tmm|iqm|uuid)$)");
    return pattern;
}
const std::regex& prep_pattern() {
    static const std::regex pattern(R"(^[a-f0-9]{32}\.(tmc|tmm|iqm|uuid|chk|key)$)");
    return pattern;
}
const std::regex& data_file_pattern() {
    // The number needs at least one digit and has no upper limit: 32 hex digits followed by -0.tms
    // or -12.iqs match, while upper-case hex digits do not.
    static const std::regex pattern(R"(^[a-f0-9]{32}-[0-9]+\.(tms|iqs)$)");
    return pattern;
}
const std::regex& tags_folder_pattern() {
    static const std::regex pattern(R"(^[a-f0-9]{32}$)");
    return pattern;
}
const std::regex& tag_file_pattern() {
    static const std::regex pattern(R"(^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}\.tmt$)");
    return pattern;
}

bool matches(const std::string& name, const std::regex& pattern) { return std::regex_match(name, pattern); }

}  // namespace

bool is_download_file(const std::string& name) { return matches(name, download_pattern()); }
bool is_public_file(const std::string& name) {
    return matches(name, public_pattern()) || matches(name, data_file_pattern());
}
bool is_prep_file(const std::string& name) {
    return matches(name, prep_pattern()) || matches(name, data_file_pattern());
}
bool is_tags_folder(const std::string& name) { return matches(name, tags_folder_pattern()); }
bool is_tag_file(const std::string& name) { return matches(name, tag_file_pattern()); }

}  // namespace data_directory_scan

namespace {

// Whether `folder` exists; a query that fails for another reason than absence throws.
bool folder_exists(const fs::path& folder) {
    std::error_code error;
    // A missing folder may set error as well, so the not_found type is tested first; the other way
    // round, plain absence would throw.
    const fs::file_status status = fs::status(folder, error);
    if (status.type() == fs::file_type::not_found) return false;
    if (error) throw fs::filesystem_error("exists", folder, error);
    return true;
}

// A data directory that is not created yet lies on the volume of its nearest
// existing ancestor; that volume's space is what it will have.
fs::path existing_ancestor(fs::path path) {
    // Each turn drops the last name: with only /srv present, /srv/a/b becomes /srv/a and then
    // /srv. The root has no relative part, which ends the loop there, and a failing query ends it
    // too.
    std::error_code error;
    while (!fs::exists(path, error) && !error && path.has_relative_path()) path = path.parent_path();
    return path;
}

// A data directory that exists must be a folder we can list; throws otherwise.
void require_readable(const fs::path& root) {
    if (!folder_exists(root)) return;
    if (!fs::is_directory(root)) {
        throw fs::filesystem_error("is_directory", root, std::make_error_code(std::errc::not_a_directory));
    }
    // Opened only to provoke a permission error now. Later listing errors are caught inside the
    // scans and merely logged, so they would not disable the backend.
    std::error_code error;
    fs::directory_iterator probe(root, error);
    if (error) throw fs::filesystem_error("directory_iterator", root, error);
}

// Lists the recognised files directly in `folder` into `files`/`bytes`. Throws on
// any error; the entries found before it stay.
template <typename Accept>
void scan_folder(const fs::path& folder, Accept accept, std::vector<std::string>& files, std::uint64_t& bytes) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (!accept(name)) continue;
        // Read before the name is stored: if the size query throws, neither the list nor the total
        // has taken the file, and the two stay in step.
        const std::uint64_t size = entry.file_size();
        files.push_back(std::move(name));
        bytes += size;
    }
}

}  // namespace

void LocalBackendConfig::populate() {
    const auto clear_all = [this] {
        available_bytes = used_bytes = downloads_bytes = public_bytes = prep_bytes = tags_bytes = 0;
        downloads_files.clear();
        public_files.clear();
        prep_files.clear();
        tags_files.clear();
    };
    // A disabled backend is not read from disk, and results of an earlier scan are dropped.
    // populate never sets enable back to true, so a backend it switched off stays off until other
    // code enables it.
    if (!enable) {
        clear_all();
        return;
    }
    std::string expanded;
    // An empty problem text means success. Stopping here matters because data_path keeps an
    // unresolved reference as literal text, and the scans would go looking under that name.
    if (const std::string problem = expand_env_vars(data_directory, expanded); !problem.empty()) {
        spdlog::warn("Local backend {} disabled: its data directory cannot be resolved:{}", name, problem);
        clear_all();
        enable = false;
        return;
    }
    try {
        // A data directory that does not exist yet passes, and the scans then leave their totals
        // at zero. Besides this probe, the catch below receives folder queries that fail outside a
        // scan's own try block.
        require_readable(expanded);
        spdlog::trace("Populating downloads for LocalBackendConfig: {}", name);
        populate_downloads();
        spdlog::trace("Populating public for LocalBackendConfig: {}", name);
        populate_public();
        spdlog::trace("Populating prep for LocalBackendConfig: {}", name);
        populate_prep();
        spdlog::trace("Populating tag for LocalBackendConfig: {}", name);
        populate_tags();
    } catch (const std::exception& e) {
        // An unreadable folder must not stop the program: the backend is switched off instead.
        spdlog::warn("Local backend {} disabled: its data directory {} cannot be read: {}", name,
                     data_path().string(), e.what());
        clear_all();
        enable = false;
        return;
    }

    spdlog::trace("Checking available space: {}", name);
    try {
        available_bytes = fs::space(existing_ancestor(data_path())).available;
    } catch (const std::exception& e) {
        // Unlike the failures above, this one keeps the lists and byte counts just scanned; only
        // the free space is zeroed and the backend switched off.
        spdlog::warn("Unable to get available space for local backend {}: {}", name, e.what());
        available_bytes = 0;
        enable = false;
    }
    // Counts recognised files only, so used_bytes plus available_bytes is not the size of the
    // volume. Only populate refreshes this sum; calling a single scan on its own leaves it as it
    // was.
    used_bytes = downloads_bytes + public_bytes + prep_bytes + tags_bytes;
    spdlog::trace("{} used, {} download, {} public, {} prep, {} tags, {}", used_bytes, downloads_bytes, public_bytes,
                  prep_bytes, tags_bytes, name);
}

void LocalBackendConfig::populate_downloads() {
    downloads_files.clear();
    downloads_bytes = 0;
    const fs::path folder = downloads_path();
    if (!folder_exists(folder)) return;
    try {
        scan_folder(folder, data_directory_scan::is_download_file, downloads_files, downloads_bytes);
    } catch (const std::exception& e) {
        spdlog::warn("Error reading download files: {}", e.what());
    }
}

void LocalBackendConfig::populate_public() {
    public_files.clear();
    public_bytes = 0;
    const fs::path folder = public_path();
    spdlog::trace("Checking public dir: {}", folder.string());
    if (!folder_exists(folder)) return;
    spdlog::trace("Iterating through: {}", folder.string());
    const std::string folder_text = folder.string();
    // Must accept the same names as is_public_file, which listed_data_files applies again: a name
    // taken only here would be counted but never offered for deletion. It is spelled out to trace
    // each step.
    const auto accept = [&folder_text](const std::string& name) {
        spdlog::trace("Looking for tmc and tmm files: {}", folder_text);
        if (std::regex_match(name, data_directory_scan::public_pattern())) return true;
        spdlog::trace("Looking for tms files: {}", folder_text);
        return std::regex_match(name, data_directory_scan::data_file_pattern());
    };
    try {
        scan_folder(folder, accept, public_files, public_bytes);
    } catch (const std::exception& e) {
        spdlog::warn("Error reading public files: {}", e.what());
    }
}

void LocalBackendConfig::populate_prep() {
    prep_files.clear();
    prep_bytes = 0;
    const fs::path folder = prep_path();
    if (!folder_exists(folder)) return;
    try {
        scan_folder(folder, data_directory_scan::is_prep_file, prep_files, prep_bytes);
    } catch (const std::exception& e) {
        spdlog::warn("Error reading prep files: {}", e.what());
    }
    // These files join the same list and total as those of prep itself. A name present in both
    // folders is therefore listed twice and both sizes count. A listing error in prep does not
    // prevent this second pass.
    const fs::path fragmented = folder / "fragmented";
    if (!folder_exists(fragmented)) return;
    try {
        scan_folder(fragmented, data_directory_scan::is_prep_file, prep_files, prep_bytes);
    } catch (const std::exception& e) {
        spdlog::warn("Error reading fragmented prep files: {}", e.what());
    }
}

void LocalBackendConfig::populate_tags() {
    tags_files.clear();
    tags_bytes = 0;
    const fs::path root = data_path();
    if (!folder_exists(root)) return;
    // Tags live in a collection-id folder of the data directory or of its public folder.
    const auto scan_tag_folders = [this](const fs::path& parent) {
        if (!folder_exists(parent)) return;
        for (const fs::directory_entry& folder : fs::directory_iterator(parent)) {
            if (!data_directory_scan::is_tags_folder(folder.path().filename().string())) continue;
            // is_directory follows links, so a linked folder needs its own test; its tags are left
            // out of the count.
            if (!folder.is_directory() || folder.is_symlink()) continue;
            scan_folder(folder.path(), data_directory_scan::is_tag_file, tags_files, tags_bytes);
        }
    };
    // Both parents share one try block: an error under the data directory also skips the public
    // folder, and tags found before it stay counted.
    try {
        scan_tag_folders(root);
        scan_tag_folders(root / "public");
    } catch (const std::exception& e) {
        spdlog::warn("Error reading tag files: {}", e.what());
    }
}

}  // namespace telmora
