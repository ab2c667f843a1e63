#pragma once
// The options and files of one processing job.

#include <cstdint>
#include <memory>
#include <string>

#include "common/storage/tmc_metadata.h"
#include "server/engine/open_data_archive_file.h"

namespace telmora {

struct JobParams {
    bool swap_iq = false;
    bool inv_chan_order = false;
    bool enable_iq = false;  // the controller fills server.engine.iq_default
    bool download_only = false;
    float desired_bin_size = 10.0f;  // Hz
    bool force_clean = false;
    std::uint64_t limit_num_ffts = 0;  // 0: no limit
    ODAFileSet files;
    std::string uuid;           // new at every start; names the progress item
    std::string collection_id;  // basename the selection and options must yield
    std::shared_ptr<TMCMetadata> metadata;
};

}  // namespace telmora
