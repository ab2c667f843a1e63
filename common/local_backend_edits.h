#pragma once
// What the configuration windows do to the list of local backends: the checks of a
// new entry, adding it, and removing an entry with the files it holds. The files go
// by the rules of remove_chosen_data_files, the same for the engine and the explorer.

#include <cstddef>
#include <string>

#include <spdlog/logger.h>

#include "common/config_struct.h"
#include "common/data_file_removal.h"

namespace telmora {

// The first reason, in the add dialog's order, why an entry with this name and
// data directory (as typed) cannot be added; empty when it can.
std::string check_new_local_backend(const std::string& name, const std::string& data_directory,
                                    const ConfigStruct& config);

// Appends an enabled entry with hash checks on, scanned.
void add_local_backend(ConfigStruct& config, const std::string& name, const std::string& data_directory);

// Erases entry `index` (later entries move up) and keeps the same backend active.
void erase_local_backend(ConfigStruct& config, std::size_t index);

// Deletes the chosen categories of files of entry `index` (see
// remove_chosen_data_files), then, when none failed, erases the entry and keeps
// the same backend active. When some could not be deleted, or the removal was refused,
// the entry stays, rescanned, so what is left shows. The data directory and its folders
// are never removed. Returns what was deleted, what could not be (each logged) and why
// the removal was refused.
DataFileRemoval remove_local_backend(ConfigStruct& config, std::size_t index, const DeleteChoices& choices,
                                 spdlog::logger& logger);

}  // namespace telmora
