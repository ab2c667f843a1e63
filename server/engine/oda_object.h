#pragma once
// One observed object of the archive catalogue with its raw files and extent.

#include <cstdint>
#include <memory>
#include <string>

#include "server/engine/open_data_archive_file.h"

namespace telmora {

struct ODAObject {
    std::string name;  // the common `object` of its files
    std::uint64_t number_of_files = 0;
    std::uint64_t total_size = 0;  // bytes
    std::string description;       // always empty
    std::shared_ptr<ODAFileSet> files = std::make_shared<ODAFileSet>();
    double time_min = 0.0;  // earliest start_utc
    double time_max = 0.0;  // latest start_utc + duration
    double freq_min = 0.0;  // lowest center_frequency - bandwidth / 2, MHz
    double freq_max = 0.0;  // highest center_frequency + bandwidth / 2, MHz
};

}  // namespace telmora
