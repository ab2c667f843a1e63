// The job's identity and its collection record, fixed from the selection and the
// options before anything is downloaded.

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "server/engine/engine.h"

namespace telmora {

namespace {

// Both sizes go into the collection id as well as the record, and they set how many bins and rows
// a tile's grid step covers.
constexpr std::int32_t kTileWidth = 1024;
constexpr std::int32_t kTileHeight = 1024;
// Largest FFT a job may ask for; the stages hold several rows of this length per channel.
constexpr double kMaxNfft = 16777216.0;  // 2^24

struct Transform {
    double sample_rate = 0.0;
    std::uint64_t nfft = 0;
    std::uint64_t overlap = 0;
    std::vector<IQFile> iq_files;
};

// Derives the FFT settings for both job_identity and create_tmc_metadata, so the collection id and
// the record rest on the same numbers. Throws on input it cannot use.
Transform job_transform(const JobParams& job) {
    // An empty set must stop here, because the sample rate below is read from the first file.
    if (job.files.empty()) throw std::runtime_error("Cannot start a job without raw files");
    for (const auto& file : job.files)
        if (!std::isfinite(file->tbin) || file->tbin <= 0.0)
            throw std::runtime_error(
                fmt::format("Raw file {} has the sample period tbin {}, not a positive number", file->file_name(),
                            file->tbin));
    // The finiteness test is needed for NaN, which would pass the comparison with zero.
    const double bin = static_cast<double>(job.desired_bin_size);
    if (!std::isfinite(bin) || bin <= 0.0)
        throw std::runtime_error(fmt::format("The desired bin size {} Hz is not a positive number", bin));

    Transform t;
    t.sample_rate = 1.0 / (*job.files.begin())->tbin;
    // Tested on the quotient before the FFT length is computed, so a tiny bin size ends in an
    // error.
    if (std::floor(t.sample_rate / bin) >= kMaxNfft)
        throw std::runtime_error(fmt::format(
            "The desired bin size {} Hz at the sample rate {} Hz needs an FFT longer than {} points", bin,
            t.sample_rate, static_cast<std::uint64_t>(kMaxNfft)));
    t.nfft = pow2_above(bin, t.sample_rate);
    t.overlap = t.nfft / 2;
    for (const auto& file : job.files) t.iq_files.emplace_back(file->file_name(), file->md5_sum);
    return t;
}

}  // namespace

// Fills in the uuid and collection id of the caller's job. The transform uses the first file's
// rate, so every other file must match it within 0.00001 Hz.
void Engine::job_identity(JobParams& next) {
    next.uuid = generate_uuid();
    const auto t = job_transform(next);
    for (const auto& file : next.files)
        if (std::fabs(t.sample_rate - 1.0 / file->tbin) > 0.00001)
            throw std::runtime_error("Sample rate is inconsistent!");
    next.collection_id = compute_basename(t.iq_files, next.enable_iq, next.swap_iq, next.inv_chan_order,
                                          next.limit_num_ffts, t.nfft, t.overlap, TileSize{kTileWidth, kTileHeight});
}

// Builds the record once per job, under state_mutex; later calls return the same object, even if
// the options have changed since.
std::shared_ptr<TMCMetadata> Engine::create_tmc_metadata(JobParams& target) {
    std::lock_guard lock(state_mutex);
    if (target.metadata) return target.metadata;
    const auto t = job_transform(target);
    const std::uint64_t hop = t.nfft - t.overlap;
    // With 8192000 Hz and an nfft of 8192, a bin is 1000 Hz and a tile spans 1024000 Hz.
    const double grid_hz = t.sample_rate / static_cast<double>(t.nfft) * kTileWidth;
    // In the same example the hop is 4096 samples, or 0.0005 s, so 1024 rows span 0.512 s.
    const double grid_sec = static_cast<double>(hop) / t.sample_rate * kTileHeight;
    auto record = std::make_shared<TMCMetadata>(t.iq_files, target.enable_iq, target.swap_iq, target.inv_chan_order,
                                                target.limit_num_ffts, t.nfft, t.overlap,
                                                TileSize{kTileWidth, kTileHeight}, grid_hz, grid_sec);
    record->provider = Provider::UNKNOWN;
    record->description.clear();
    record->timestamp = 0;
    record->bounds = Bounds{};
    // Both zoom limits stay zero until finalize_and_cleanup takes them from the last tile.
    record->maxTimeZoom = 0;
    record->maxFreqZoom = 0;
    record->frontEndSettings.clear();
    record->uiFreqSpanHz = Range{};
    record->uiTimeSpanSec = Range{};
    record->version = kCollectionFormatVersion;
    // Drawn separately from the job's own uuid.
    record->uuid = generate_uuid();
    // Stored last, so a throw above leaves the job without a half-filled record.
    target.metadata = record;
    return record;
}

}  // namespace telmora
