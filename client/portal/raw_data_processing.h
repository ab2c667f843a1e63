#pragma once
// One run of the raw-data path: fit the requested region into the collection, assemble
// its IQ tiles, extract its samples, hand them to a processor and its output to a sink.
// Used by the processing handler's worker and by command-line tools; runs on the
// caller's thread and polls the assembler every 100 ms.

#include <functional>
#include <string>

#include <spdlog/logger.h>

#include "client/frontend/iq_proc_sinks/extracted_iq.h"
#include "client/frontend/iq_proc_sinks/iq_proc_iface.h"
#include "client/frontend/iq_proc_sinks/iq_proc_outputs.h"
#include "client/frontend/iq_proc_sinks/sink_base.h"
#include "client/portal/iq_assembler.h"
#include "common/portal_bounds.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

// What a processor may fill, owned by the caller and reused from run to run.
struct RawDataOutputs {
    ExtractedIQ extracted;
    IQChannels audio;
    IQChannels file;
    Plot2DFloatOutput plot_2d_float;
    Plot2DDoubleOutput plot_2d_double;
    PlotMat32FC1Output plot_mat_32fc1;
};

// The sinks outputs go to; a missing one drops that kind of output.
struct RawDataSinks {
    SinkBase* audio = nullptr;
    SinkBase* file = nullptr;
};

struct RawDataResult {
    bool succeeded = false;
    std::string error;         // empty on success
    SinkBase* sink = nullptr;  // the sink that took the output, if any
    PortalBounds bounds;       // the region as run, within the collection
    double uncovered_share = 0.0;  // share (0 to 1) of the region no IQ tile covered
};

inline constexpr const char* kStoppedEarly = "Stopping early as requested";
inline constexpr const char* kAssemblyFailed = "Failed to assemble IQ data";
inline constexpr const char* kNoRawData = "The region holds no raw data";
inline constexpr const char* kExtractionFailed = "Failed to extract IQ data";
inline constexpr std::int64_t kExtractionTimeoutMs = 10000;

// Why a run over a region with damaged IQ tiles made no output: their samples would be
// silence or other samples, not a gap the recording has.
std::string damaged_tiles_error(std::int64_t damaged);

// The requested time and frequency ranges cut to the collection's extent; a request wholly
// outside it is returned unchanged (its assembly then finds no region).
PortalBounds clamp_to_collection(const PortalBounds& requested, const TMCMetadata& record);

// Fails with kNoRawData when no IQ tile of the collection covers any of the region; a
// region partly covered runs and reports the uncovered share. Fails with
// damaged_tiles_error when a tile the index has for the region could not be used.
RawDataResult run_raw_data(IQAssembler& assembler, const TMCMetadata& record, const PortalBounds& requested,
                           const std::string& proc_id, IQProcIface& proc, const RawDataSinks& sinks,
                           RawDataOutputs& outputs, const std::function<bool()>& stop_requested,
                           const std::shared_ptr<spdlog::logger>& logger);

}  // namespace telmora
