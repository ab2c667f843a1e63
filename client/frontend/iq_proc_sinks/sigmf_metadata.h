#pragma once
// The metadata file of a SigMF recording written by the file sink.

#include <cstdint>
#include <string>
#include <vector>

#include "common/portal_bounds.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

struct SigmfRecordingInfo {
    PortalBounds region;          // time and frequency range of the samples
    std::uint64_t num_channels = 0;
    bool big_endian = false;      // byte order of the data file
    std::string proc_id;          // processor that made the samples
};

// RFC 3339 UTC time with microseconds, "2025-08-19T14:30:05.250000Z".
std::string rfc3339_utc(double unix_seconds);

// The JSON text of the metadata file: 2-space indentation, the keys of every object in
// ascending byte order.
std::string sigmf_metadata_json(const SigmfRecordingInfo& info, const TMCMetadata& collection);

}  // namespace telmora
