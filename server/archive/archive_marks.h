#pragma once
// What the local backends already hold of the archive: the raw files that earlier
// jobs used (named in collection details files) and the raw files lying complete
// in a downloads folder. The catalogue marks its records with these names.

#include <set>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "common/config_struct.h"

namespace telmora {

struct ArchiveMarks {
    std::set<std::string> previous_job;  // raw file names listed by collection details
    std::set<std::string> downloaded;    // complete raw files in a downloads folder
};

// Scans every backend, enabled or not: the clear collection details of its public
// folder and those of its prep folder that read in clear (the stages encipher
// theirs, which are passed over at debug level), and the entries of its downloads
// folder that do not end in ".partial". Missing folders are logged at info level.
// File-system errors other than a missing folder raise std::filesystem::filesystem_error.
ArchiveMarks collect_archive_marks(const std::vector<LocalBackendConfig>& backends,
                                   const std::shared_ptr<spdlog::logger>& logger);

}  // namespace telmora
