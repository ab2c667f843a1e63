// The collection record's extent, filled from the downloaded raw files' headers, and
// its summary in the log.

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "server/engine/engine.h"
#include "server/pipeline/raw/front_end_scan.h"
#include "server/pipeline/raw/guppi_header.h"

namespace telmora {

// Turns the headers of a job's raw files into the collection record, and logs that record on
// request. The scan over the downloaded files yields the record's bounds and one extent per file.
// The extents add up to the progress object's total area, while the bounds feed the time stamp,
// the optional FFT limit and the display spans. The first file's sampling time sets the rate for
// the whole job. The summary method just reads the record, so it shows whatever has been filled in
// by then.
void Engine::initialize_tmc_metadata(const JobParams& job_params, const std::filesystem::path& downloads,
                                     PrepProgress& prep_progress, const std::shared_ptr<TMCMetadata>& metadata,
                                     bool skip_stage_one) {
    logger->debug("Engine::initialize_tmc_metadata()");
    if (job_params.files.empty()) throw std::runtime_error("Cannot start a job without raw files");
    const auto& first = *job_params.files.begin();
    const double rate = 1.0 / first->tbin;
    // One below the first index: on_file adds one per call, so the first call makes it 0.
    prep_progress.file_index = -1;

    std::vector<std::filesystem::path> paths;
    for (const auto& file : job_params.files) paths.push_back(downloads / file->file_name());

    FrontEndScanOptions options;
    options.swap_iq = job_params.swap_iq;
    options.invert_channel_order = job_params.inv_chan_order;
    options.sample_rate = rate;
    options.require_two_polarisations = true;
    options.on_file = [&](std::size_t) { prep_progress.file_index += 1; };
    options.logger = logger;

    // The scan appends to the record's settings and replaces its bounds.
    metadata->frontEndSettings.clear();
    std::vector<RawFileExtent> extents;
    try {
        extents = scan_front_end_settings(*metadata, paths, options);
    } catch (const GuppiError& e) {
        throw std::runtime_error(fmt::format("Failed to read block during initialize_tmc_metadata(): {}", e.what()));
    }
    // A file adds seconds times hertz: 10 s over 2,000,000 Hz counts as 20,000,000.
    for (const auto& e : extents)
        prep_progress.total_area += (e.timeSec.max - e.timeSec.min) * (e.freqHz.max - e.freqHz.min);
    // The full ranges are kept apart because bounds.time may be shortened below, while
    // uiTimeSpanSec still takes the full length.
    const Range time = metadata->bounds.time;
    const Range freq = metadata->bounds.freq;

    const std::uint64_t nfft = pow2_above(static_cast<double>(job_params.desired_bin_size), rate);
    // Neighbouring FFTs share half their samples: an nfft of 1024 gives a hop of 512. Subtracting
    // the half also keeps the hop at 1 for an nfft of 1, where nfft / 2 alone would be 0.
    const std::uint64_t hop = nfft - nfft / 2;

    // When this throws, the record's settings have already been cleared and scanned anew, so a
    // caller must not take the record as untouched.
    if (metadata->basename != job_params.collection_id)
        throw std::runtime_error(
            fmt::format("Collection ID mismatch: {} vs {}", metadata->basename, job_params.collection_id));

    const double hz_per_pixel = metadata->hz_per_pixel();
    metadata->provider = Provider::LOCAL;
    metadata->description = first->object;
    metadata->timestamp = static_cast<std::int64_t>(time.min);
    metadata->bounds.time = time;
    metadata->bounds.freq = freq;
    if (job_params.limit_num_ffts != 0) {
        // The limit counts hops from the start: 100 FFTs with a hop of 512 at 1024 samples per
        // second end 50 s after time.min.
        double end = static_cast<double>(job_params.limit_num_ffts) * (static_cast<double>(hop) / rate) + time.min;
        if (end > time.max) {
            logger->warn("Limiting number of FFTs to {} exceeds the available data", job_params.limit_num_ffts);
            end = time.max;
        }
        metadata->bounds.time = {time.min, end};
    }
    // A run that skips stage one keeps the power range already in the record.
    if (!skip_stage_one)
        metadata->bounds.power = {std::numeric_limits<double>::max(), std::numeric_limits<double>::min()};
    metadata->maxTimeZoom = 0;
    metadata->maxFreqZoom = 0;
    metadata->uiFreqSpanHz = {5.0 * hz_per_pixel, freq.max - freq.min};
    metadata->uiTimeSpanSec = {5.0 / hz_per_pixel, time.max - time.min};

    logger->info("Collection ID: {}", metadata->basename);
    logger->debug("{} raw FFT freq bins are averaged into each tile freq pixel",
                  metadata->gridHz / 1024.0 / (rate / static_cast<double>(nfft)));
    logger->debug("and {} raw FFT time bins are averaged into each tile time pixel",
                  metadata->gridSec / 1024.0 / (static_cast<double>(hop) / rate));
    logger->debug("Engine::initialize_tmc_metadata() complete");
}

void Engine::print_collection_info(const std::shared_ptr<TMCMetadata>& metadata) {
    const auto& m = *metadata;
    logger->info("Collection Information:");
    logger->info("======================");
    logger->info("Start time: {}", m.timestamp);
    logger->info("Time range: {}-{} sec", m.bounds.time.min, m.bounds.time.max);
    logger->info("Freq range: {}-{} MHz", m.bounds.freq.min * 0.000001, m.bounds.freq.max * 0.000001);
    logger->info("Nfft: {}", m.nfft);
    logger->info("Overlap: {}", m.overlap);
    logger->debug("The plane has grid size {} Hz x {} sec", m.gridHz, m.gridSec);
    logger->debug("This collect will have up to {} tiles for each level 0 row",
                  (m.bounds.freq.max - m.bounds.freq.min) / m.gridHz);
    logger->debug("The tile pixels are {} Hz x {} sec", m.gridHz / m.tileSize.width, m.gridSec / m.tileSize.height);
}

}  // namespace telmora
