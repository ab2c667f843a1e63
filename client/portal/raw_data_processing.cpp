/*
 * Runs one raw-data request from region to sink in a fixed order: clamp the region, assemble its
 * tiles, extract the samples, process them, then hand the output to a sink. The steps share the
 * caller's output buffers, since the extraction fills the one that every processor call reads. A
 * step that fails ends the run through one helper, so the result carries its error text and keeps
 * whatever was already found out about the region. Stop requests are looked at between the steps
 * and while tiles assemble, not inside extraction or processing.
 */
#include "client/portal/raw_data_processing.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace telmora {

std::string damaged_tiles_error(std::int64_t damaged) {
    return fmt::format("{} IQ tile(s) of the region are damaged: their stored bytes could not be read or do not "
                       "match the collection's tile index",
                       damaged);
}

// Intersects the time and frequency ranges and leaves the power range as requested. With a
// collection of 0 to 10 s, a request for 5 to 20 s becomes 5 to 10 s, while 12 to 20 s would
// become 12 to 10 s and so comes back unchanged.
PortalBounds clamp_to_collection(const PortalBounds& requested, const TMCMetadata& record) {
    PortalBounds clamped(requested);
    clamped.time_min = std::max(requested.time_min, record.bounds.time.min);
    clamped.time_max = std::min(requested.time_max, record.bounds.time.max);
    clamped.freq_min = std::max(requested.freq_min, record.bounds.freq.min);
    clamped.freq_max = std::min(requested.freq_max, record.bounds.freq.max);
    // The negated comparisons also catch NaN, which compares false with everything and so counts
    // as no overlap.
    if (!(clamped.time_min < clamped.time_max) || !(clamped.freq_min < clamped.freq_max)) return requested;
    return clamped;
}

RawDataResult run_raw_data(IQAssembler& assembler, const TMCMetadata& record, const PortalBounds& requested,
                           const std::string& proc_id, IQProcIface& proc, const RawDataSinks& sinks,
                           RawDataOutputs& outputs, const std::function<bool()>& stop_requested,
                           const std::shared_ptr<spdlog::logger>& logger) {
    RawDataResult result;
    result.bounds = clamp_to_collection(requested, record);
    // An empty stop_requested means that the run cannot be stopped early.
    const auto stopped = [&] { return stop_requested && stop_requested(); };
    const auto fail = [&](const std::string& error) {
        result.error = error;
        logger->debug("run_raw_data: {}", error);
        return result;
    };

    assembler.request_assemble_bounds(result.bounds);
    while (assembler.state() == IQAssembler::kAssembling) {
        if (stopped()) return fail(kStoppedEarly);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    logger->debug("assembler not in progress");
    const bool assembled = assembler.state() != IQAssembler::kFailed;
    // A failure seen together with a stop request is reported as the stop. Damaged tiles come
    // next, ahead of the general failure, so that the more specific reason reaches the caller.
    if (!assembled && stopped()) return fail(kStoppedEarly);
    const IQAssembler::AssemblyCounts counts = assembler.last_assembly();
    if (counts.damaged != 0) return fail(damaged_tiles_error(counts.damaged));
    // A failed assembly that wrote nothing means a region without data; one that wrote something
    // is a real failure.
    if (!assembled) return fail(counts.written == 0 ? kNoRawData : kAssemblyFailed);

    logger->debug("extract iq...");
    assembler.extract_iq(result.bounds, outputs.extracted, kExtractionTimeoutMs);
    if (!outputs.extracted.ready) return fail(kExtractionFailed);
    if (stopped()) return fail(kStoppedEarly);
    result.uncovered_share = assembler.extraction_uncovered_share();
    // Zeros where no tile was are no signal: a region without any sample is not run.
    if (result.uncovered_share >= 1.0) return fail(kNoRawData);
    if (result.uncovered_share > 0.0) {
        logger->warn("run_raw_data: {:.1f}% of {} has no IQ data", 100.0 * result.uncovered_share,
                     result.bounds.to_string());
    }

    logger->debug("Trying to execute processor...");
    std::string error;
    // The declared output type picks both the process call and the buffer it fills, so a new type
    // needs a case here and a place in the sink step.
    const IQProcOutput kind = proc.output_type();
    switch (kind) {
        case IQProcOutput::NONE: error = proc.process_none(outputs.extracted); break;
        case IQProcOutput::AUDIO: error = proc.process_audio(outputs.extracted, outputs.audio); break;
        case IQProcOutput::PLOT_2D_FLOAT: error = proc.process_plot_2d_float(outputs.extracted, outputs.plot_2d_float); break;
        case IQProcOutput::PLOT_2D_DOUBLE:
            error = proc.process_plot_2d_double(outputs.extracted, outputs.plot_2d_double);
            break;
        case IQProcOutput::PLOT_MAT_32FC1:
            error = proc.process_plot_mat_32fc1(outputs.extracted, outputs.plot_mat_32fc1);
            break;
        case IQProcOutput::FILE: error = proc.process_file(outputs.extracted, outputs.file); break;
        default:
            logger->debug("unsupported processor...");
            proc.dirty = false;
            return fail("Active proc did not specify a valid sink_type: PROC");
    }
    // Cleared before the error is looked at, so a processor that failed is not left dirty. Runs
    // that end before the processor leave the flag as it was.
    proc.dirty = false;
    logger->debug("processor error: |{}|", error);
    if (!error.empty()) return fail(error);
    // A stopped run hands nothing to a sink: no file written, nothing played.
    if (stopped()) return fail(kStoppedEarly);

    logger->debug("Trying to sink processor output...");
    if (kind == IQProcOutput::AUDIO && sinks.audio != nullptr) {
        sinks.audio->consume_audio(outputs.audio, outputs.extracted);
        result.sink = sinks.audio;
    } else if (kind == IQProcOutput::FILE && sinks.file != nullptr) {
        sinks.file->consume_file(outputs.file, result.bounds, proc_id);
        result.sink = sinks.file;
    } else if (kind != IQProcOutput::NONE) {
        logger->critical("IMPLEMENT ME");
    }
    // Success does not depend on a sink: a processor of type NONE succeeds with result.sink still
    // null.
    result.succeeded = true;
    return result;
}

}  // namespace telmora
