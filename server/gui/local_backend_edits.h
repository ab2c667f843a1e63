#pragma once
// What the configuration window does to the list of local backends: the checks
// of a new entry, adding it, and removing an entry with the files it holds.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "common/config_struct.h"

namespace telmora {

// The first reason, in the add dialog's order, why an entry with this name and
// data directory (as typed) cannot be added; empty when it can.
std::string check_new_local_backend(const std::string& name, const std::string& data_directory,
                                    const ConfigStruct& config);

// Appends an enabled entry with hash checks on, scanned.
void add_local_backend(ConfigStruct& config, const std::string& name, const std::string& data_directory);

enum class BackendFileClass { downloads, public_files, prep, tags };

// Which classes of a backend's files a removal deletes.
struct DeleteChoices {
    bool downloads = false;
    bool public_files = false;
    bool prep = false;
    bool tags = false;
};

// The files of one class in the backend's last scan, as paths. The scan keeps
// bare names, so each is looked up where its class lives: the downloads or public
// folder, the prep folder or its "fragmented" folder, or a collection folder of
// the data directory for tag files. Only names the scan recognises for that class
// and only regular files (not links) that still exist are returned.
std::vector<std::filesystem::path> scanned_files(const LocalBackendConfig& backend, BackendFileClass file_class);

// Deletes the chosen classes of files of entry `index` (downloads, public, prep,
// tags, in that order; see scanned_files), then erases the entry and keeps the
// same backend active. A file that cannot be removed raises
// std::filesystem::filesystem_error "remove", and the entry stays. The data
// directory and its folders are never removed.
void remove_local_backend(ConfigStruct& config, std::size_t index, const DeleteChoices& choices,
                          spdlog::logger& logger);

}  // namespace telmora
