/*
 * Writes synthetic raw recordings and runs them through the engine's own stages to make a finished
 * collection in a public folder. The level 0 tiler, the merger and the tiler for further levels
 * run one after the other over the same prep folder and share one record. Their files are then
 * copied out and hashed, and the record's details and uuid are written. The record is filled in
 * along the way, so the order of the steps matters.
 */
#include "tests/support/engine_iq_collection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/storage/cipher.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "server/pipeline/raw/front_end_scan.h"
#include "server/pipeline/stage_support/stage_progress.h"
#include "server/pipeline/merge/tile0_merger.h"
#include "server/pipeline/level0/tiler0.h"
#include "server/pipeline/pyramid/tiler_n.h"
#include "tests/support/file_contents.h"
#include "tests/support/synthetic_guppi.h"

namespace fs = std::filesystem;

namespace telmora::test {
namespace {

constexpr std::uint64_t kNfft = 1024;
constexpr std::uint64_t kToneNfft = 1 << 16;  // 1 Hz bins at 65536 samples/s

// The collection record as the engine makes it: one front-end setting per raw file.
std::shared_ptr<TMCMetadata> make_record(const std::vector<fs::path>& files, double rate,
                                         const EngineIQCollectionSpec& spec) {
    std::vector<IQFile> iq_files;
    for (const auto& f : files) iq_files.emplace_back(f.filename().string(), md5_file_hex(f.string()));
    // Half the transform overlaps, so the hop is 512 samples. At 65536 samples/s a bin is 64 Hz
    // and a row 7.8125 ms, and a tile of side 256 spans 16384 Hz and 2 s.
    const std::uint64_t overlap = kNfft / 2;
    const double hop = static_cast<double>(kNfft - overlap);
    const TileSize tile{spec.tile_side, spec.tile_side};
    const double side = spec.tile_side;
    auto record = std::make_shared<TMCMetadata>(iq_files, spec.enable_iq, false, false, 0, kNfft, overlap, tile,
                                                rate / static_cast<double>(kNfft) * side, hop / rate * side);
    record->provider = Provider::LOCAL;
    // Has to come before the bounds are read below: the constructor was given no recording times
    // or band edges.
    scan_front_end_settings(*record, files);
    const double t_min = record->bounds.time.min;
    const double t_max = record->bounds.time.max;
    const double f_min = record->bounds.freq.min;
    const double f_max = record->bounds.freq.max;
    record->timestamp = static_cast<std::int64_t>(t_min);
    record->bounds.power = {-20.0, 40.0};
    // The narrowest view is five pixels, the widest the whole recording. At 64 Hz per pixel the
    // lower limits are 320 Hz here and 5 / 64 = 0.078125 s for time.
    record->uiFreqSpanHz = {5.0 * record->hz_per_pixel(), f_max - f_min};
    record->uiTimeSpanSec = {5.0 / record->hz_per_pixel(), t_max - t_min};
    record->version = kCollectionFormatVersion;
    record->uuid = generate_uuid();
    record->description = spec.description;
    record->status = "finalized";
    return record;
}

// Overwriting lets a collection file left in the target folder be replaced instead of making the
// copy fail.
void copy_into(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

EngineIQCollection write_engine_iq_collection(const fs::path& work, const fs::path& public_dir,
                                              const EngineIQCollectionSpec& spec) {
    const fs::path raw_dir = work / "raw";
    const fs::path prep_dir = work / "prep";
    fs::create_directories(raw_dir);
    fs::create_directories(prep_dir);
    fs::create_directories(public_dir);

    SyntheticGuppi raw;
    raw.obsnchan = spec.channels;
    raw.chan_bw_mhz = spec.channel_rate_hz * 1e-6;
    raw.obsfreq_mhz = 1420.0;
    raw.ntime = static_cast<std::uint64_t>(spec.channel_rate_hz / 4);  // four blocks a second
    // Blocks last a quarter of a second, so the length is rounded to the nearest 0.25 s: 15.75 s
    // gives 63 blocks.
    raw.blocks_per_file = static_cast<std::uint64_t>(std::llround(spec.seconds_per_file * 4));
    if (spec.with_tone) {
        // The tone is placed by bin, counted from the middle bin 32768. An offset of 100.4 rounds
        // to 100 and gives bin 32868; the sum must stay from 0 to 65535.
        raw.tone = SyntheticTone{spec.tone_channel,
                                 static_cast<std::uint64_t>(kToneNfft / 2 + std::llround(spec.tone_offset_hz)), kToneNfft,
                                 spec.tone_amplitude, false};
    }
    raw.noise_rms = spec.noise_rms;
    raw.drifts = spec.drifts;
    raw.bursts = spec.bursts;
    raw.gaps_before_block = spec.gaps_before_block;
    std::vector<fs::path> files;
    for (const std::string& name : raw.write_files(raw_dir, "synthetic_tone", spec.files)) files.emplace_back(name);
    // Sorting by name fixes the order of the raw files in the record, whatever order they were
    // returned in.
    std::sort(files.begin(), files.end());

    EngineIQCollection made;
    made.start_seconds = raw.start_unix_seconds();
    auto record = make_record(files, spec.channel_rate_hz, spec);
    made.record = record;
    made.basename = record->basename;
    // A tone channel beyond the recorded ones leaves the centre at its default instead of reading
    // past the end.
    if (spec.tone_channel < record->frontEndSettings.front().channelsHz.size()) {
        const Range& tone_channel = record->frontEndSettings.front().channelsHz[spec.tone_channel];
        made.tone_channel_centre_hz = (tone_channel.min + tone_channel.max) * 0.5;
    }
    // The key and IV enter the record before any stage receives it, so that all stages see the
    // same pair.
    if (!generate_key_and_iv(record->encryption_key, record->encryption_iv)) {
        throw std::runtime_error("Failed to make a collection key");
    }

    const std::string prep = prep_dir.string();
    {
        // Each stage has its own scope and progress object, so it is destroyed, and what it holds
        // released, before the next one reads the prep folder.
        StageProgress progress;
        Tiler0 tiler(raw_dir.string(), prep, record, false, 1.0f, true);
        tiler.process(progress);
    }
    {
        StageProgress progress;
        Tile0Merger merger(prep, prep, record);
        merger.process(progress);
    }
    {
        StageProgress progress;
        TilerN tiler(record, prep, 1.0f);
        tiler.process(progress);
    }

    const std::string out = public_dir.string();
    const auto logger = named_logger_or_silent("Local");
    copy_into(tmm_path(prep, made.basename, false), tmm_path(out, made.basename, false));
    if (spec.enable_iq) copy_into(iqm_path(prep, made.basename, false), iqm_path(out, made.basename, false));
    // The count of numbered files is not known here, so the loop runs from 0 until a number has
    // neither a tms nor an iqs file. One of the two is enough to go on, which covers collections
    // without IQ.
    for (std::uint64_t n = 0;; ++n) {
        const std::string tms = tms_path(prep, made.basename, n, false);
        const std::string iqs = iqs_path(prep, made.basename, n, false);
        const bool any = fs::exists(tms) || fs::exists(iqs);
        if (fs::exists(tms)) copy_into(tms, tms_path(out, made.basename, n, false));
        if (fs::exists(iqs)) copy_into(iqs, iqs_path(out, made.basename, n, false));
        if (!any) break;
    }
    // Hashed from the public copy, the file that readers open, and set before the details are
    // written so that they can include it.
    record->tmmHash = blake3_file_hex(tmm_path(out, made.basename, false));
    if (spec.enable_iq) record->iqmHash = blake3_file_hex(iqm_path(out, made.basename, false));
    record->compute_derived_texts();
    if (!write_collection_details(out, record, logger, false)) {
        throw std::runtime_error(fmt::format("Could not write the collection details into {}", out));
    }
    // Written after the details have succeeded, so a failure there leaves no new uuid file behind.
    write_file_text(uuid_path(out, made.basename), record->uuid);
    return made;
}

}  // namespace telmora::test
