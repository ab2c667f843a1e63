#pragma once
// Deletes a local backend's listed data files. Names come from a scan of the data
// directory (relative paths such as "public/<id>.tmc" or "<id>/<uuid>.tmt") and are
// deleted only when they stay inside the data directory: an absolute or empty name,
// a ".." step, a symbolic link anywhere on the way, or anything but a regular file is
// refused. A relative data directory is refused as a whole, so nothing is ever
// deleted against the working directory.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/logger.h>

namespace telmora {

struct DataFileRemoval {
    std::size_t deleted = 0;
    std::size_t failed = 0;  // refused or not deletable, each logged
};

DataFileRemoval remove_data_files(const std::filesystem::path& data_directory, const std::vector<std::string>& files,
                                  spdlog::logger& logger);

}  // namespace telmora
