#pragma once
// Deletes a local backend's listed data files, for the engine's and the explorer's
// configuration windows alike. The scan lists bare file names per category;
// listed_data_files turns them into the paths where they are found, relative to the
// data directory. A path is deleted only when it stays inside the data directory: an
// absolute or empty name, a ".." step, a symbolic link anywhere on the way, or anything
// but a regular file is refused. A relative data directory is refused as a whole, so
// nothing is ever deleted against the working directory.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "common/config_struct.h"

namespace telmora {

struct DataFileRemoval {
    std::size_t deleted = 0;
    std::size_t failed = 0;  // refused or not deletable, each logged
    // Why nothing at all was deleted (a job holds the prep folder); empty when the removal
    // went ahead.
    std::string refusal;
};

enum class DataFileCategory { downloads, public_files, prep, tags };

// Which categories of a backend's files a removal deletes.
struct DeleteChoices {
    bool downloads = false;
    bool public_files = false;
    bool prep = false;
    bool tags = false;
};

// Where the scanned names of a category are now: downloads/, public/, prep/ and
// prep/fragmented/, and for tags every collection-id folder of the data directory and
// of public/. Names the scan would not take for that category, and names no longer
// there, are left out.
std::vector<std::string> listed_data_files(const LocalBackendConfig& backend, DataFileCategory category);

DataFileRemoval remove_data_files(const std::filesystem::path& data_directory, const std::vector<std::string>& files,
                                  spdlog::logger& logger);

// Deletes the listed files of each chosen category (downloads, public, prep, tags, in
// that order). The data directory and its folders are never removed. With prep files
// chosen, the prep folder's job lock is held for the whole removal: while a job holds it,
// nothing is deleted and `refusal` holds the lock's text ("Another job (process ...) is
// using the preparation folder ...").
DataFileRemoval remove_chosen_data_files(const LocalBackendConfig& backend, const DeleteChoices& choices,
                                         spdlog::logger& logger);

}  // namespace telmora
