/*
 * Checks, adds and removes entries of the local backend list in the given configuration. A removal
 * first deletes the chosen files and takes the entry out of the list only if that went through, so
 * after a failure there is still an entry to try again from. The index of the active backend is
 * adjusted when an entry before it goes.
 */
#include "common/local_backend_edits.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

namespace telmora {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string check_new_local_backend(const std::string& name, const std::string& data_directory,
                                    const ConfigStruct& config) {
    if (name.empty()) return "Must specify a name";
    const std::string key = lower(name);
    if (key == "telmora public") return "Name is reserved";
    for (const auto& backend : config.server.local_backends)
        if (lower(backend.name) == key) return "Name is not unique";
    for (const auto& backend : config.server.http_backends)
        if (lower(backend.host) == key || lower(backend.host_port) == key) return "Name is not unique";
    if (data_directory.empty()) return "Must specify a directory";
    std::error_code error;
    // This overload doesn't throw; a query that fails without a known status counts as not
    // existing below.
    const fs::file_status status = fs::status(data_directory, error);
    if (!fs::exists(status)) return "Directory doesn't exist";
    if (!fs::is_directory(status)) return "This isn't a directory";
    return {};
}

void add_local_backend(ConfigStruct& config, const std::string& name, const std::string& data_directory) {
    config.server.local_backends.emplace_back(name, data_directory, true);
}

DataFileRemoval remove_local_backend(ConfigStruct& config, std::size_t index, const DeleteChoices& choices,
                                     spdlog::logger& logger) {
    auto& backends = config.server.local_backends;
    if (index >= backends.size()) return {};
    LocalBackendConfig& backend = backends[index];
    // A missing data directory has nothing of this backend to delete.
    const DataFileRemoval removal = backend.enable ? remove_chosen_data_files(backend, choices, logger) : DataFileRemoval{};
    if (removal.failed > 0 || !removal.refusal.empty()) {
        backend.populate();
        return removal;
    }
    erase_local_backend(config, index);
    return removal;
}

void erase_local_backend(ConfigStruct& config, std::size_t index) {
    auto& backends = config.server.local_backends;
    if (index >= backends.size()) return;
    backends.erase(backends.begin() + static_cast<std::ptrdiff_t>(index));
    // Entries behind the erased one have moved up by one. With 3 active, erasing 1 makes it 2, and
    // erasing 5 leaves it at 3.
    if (static_cast<int>(index) < config.server.current_local_backend) --config.server.current_local_backend;
}

}  // namespace telmora
