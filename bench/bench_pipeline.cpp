// Runs the tiling stages on the raw files of a folder, as the engine would, and
// prints one timing line per stage:
//   bench_pipeline --raw DIR --prep DIR [--nfft N] [--iq] [--mem-gb X] [--stages 1|12|123]
//                  [--key-hex HEX --iv-hex HEX] [--synthetic-gb X]
//   bench_pipeline --prep DIR --stages 3 --key-hex HEX --iv-hex HEX [--mem-gb X]
//   ... --stages 123 --public DIR [--object NAME]
// The files are left in place. With --synthetic-gb and no raw file in DIR, a
// synthetic recording of about that size (noise and a tone) is written there first.
// --stages 3 builds the pyramid in a preparation folder that an earlier run with the
// same key left. Without --mem-gb the budget comes from the configuration, loaded as
// the engine loads it. Each stage also prints where its time went: the phases of the
// stage's own thread, plus the work of its helper threads summed over the helpers.
// Every stage (and finalize) prints the bytes this process caused to be written to storage
// meanwhile (its I/O counters in /proc/self/io). Before stage 1 the spectrum of the same
// files alone and the bare DFTs of its rows on all cores (the FFT's ceiling) are timed, as
// bench_spectrum does (--no-peers skips them). --stages 123 also prints "stages 123: X raw
// MB/s": the raw bytes over the three stages' summed wall time, and with --public a summary
// of the job: bytes written against the collection's size, the share of stage 2 and
// finalize in the job's time, stage 3 against stage 1, stage 1 against the spectrum alone
// and the stages against the DFT ceiling.
// With --public, after stage 3 the collection's uuid file is written and the engine's
// finalize step (on local resources only: no cloud record) moves the finished
// collection into that public folder; --object names the collection's object (its description).
// A run holds the preparation folder's job lock, as an engine job does: while another run
// or job holds it, the run is refused with a message naming that process and exits 1.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <cxxopts.hpp>
#include <fmt/format.h>

#include "common/config.h"
#include "common/logging.h"
#include "common/storage/cipher.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/hex.h"
#include "common/storage/object_name.h"
#include "common/storage/tmc_metadata.h"
#include "server/engine/engine.h"
#include "common/prep_folder_lock.h"
#include "server/pipeline/raw/front_end_scan.h"
#include "server/pipeline/raw/guppi_reader.h"
#include "server/pipeline/stage_support/stage_progress.h"
#include "server/pipeline/merge/tile0_merger.h"
#include "server/pipeline/level0/tiler0.h"
#include "server/pipeline/pyramid/tiler_n.h"
#include "bench/process_io.h"
#include "bench/spectrum_alone.h"
#include "tests/support/synthetic_guppi.h"

namespace fs = std::filesystem;
using namespace telmora;

namespace {

std::vector<fs::path> raw_files(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".raw") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

void write_synthetic(const fs::path& folder, double gigabytes) {
    test::SyntheticGuppi raw;
    raw.obsnchan = 64;
    raw.chan_bw_mhz = 2.9296875;
    raw.obsfreq_mhz = 1500.0;
    raw.ntime = 1 << 15;  // 8 MiB blocks
    const double blockBytes = static_cast<double>(raw.blocsize());
    raw.blocks_per_file = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(gigabytes * (1u << 30) / blockBytes));
    raw.tone = test::SyntheticTone{5, 300, 1024, 60.0};
    raw.noise_rms = 8.0;
    raw.write_file(folder / "blc00_guppi_bench_0000.0000.raw");
}

// Wall time of a stage and the bytes written to storage while it ran.
struct StageFigures {
    double seconds = 0.0;
    bench::StorageWrites wrote;
};

std::string written_text(const bench::StorageWrites& wrote) {
    std::string text = fmt::format("wrote {:.1f} MB", static_cast<double>(wrote.written) * 1e-6);
    if (wrote.dropped != 0) {
        text += fmt::format(" ({:.1f} MB of it dropped before write-back)", static_cast<double>(wrote.dropped) * 1e-6);
    }
    return text;
}

// Bytes of the collection's files in the public folder.
std::uint64_t collection_bytes(const std::string& publicDir, const std::string& basename) {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(publicDir)) {
        if (entry.is_regular_file() && entry.path().filename().string().rfind(basename, 0) == 0) {
            bytes += entry.file_size();
        }
    }
    return bytes;
}

// The collection record as the engine makes it from the selection and the headers.
std::shared_ptr<TMCMetadata> make_record(const std::vector<fs::path>& files, std::uint64_t nfftOption, bool iq,
                                         const std::string& object) {
    std::vector<IQFile> iqFiles;
    for (const auto& f : files) {
        iqFiles.emplace_back(f.filename().string(), md5_file_hex(f.string()));
    }
    GuppiReader first(files.front().string(), false, false);
    if (!first.advance_block(false)) {
        throw std::runtime_error(fmt::format("Cannot read the first header of {}", files.front().string()));
    }
    const double rate = first.get_block_ptr()->header.sample_rate;
    const std::uint64_t nfft = nfftOption != 0 ? nfftOption : pow2_above(10.0, rate);
    const std::uint64_t overlap = nfft / 2;
    const double hop = static_cast<double>(nfft - overlap);
    const TileSize tile{1024, 1024};
    auto record = std::make_shared<TMCMetadata>(iqFiles, iq, false, false, 0, nfft, overlap, tile,
                                                rate / static_cast<double>(nfft) * 1024.0, hop / rate * 1024.0);
    record->provider = Provider::LOCAL;
    scan_front_end_settings(*record, files);
    const double tMin = record->bounds.time.min;
    const double tMax = record->bounds.time.max;
    const double fMin = record->bounds.freq.min;
    const double fMax = record->bounds.freq.max;
    record->timestamp = static_cast<std::int64_t>(tMin);
    record->bounds.power = {std::numeric_limits<double>::max(), std::numeric_limits<double>::min()};
    record->uiFreqSpanHz = {5.0 * record->hz_per_pixel(), fMax - fMin};
    record->uiTimeSpanSec = {5.0 / record->hz_per_pixel(), tMax - tMin};
    record->version = kCollectionFormatVersion;
    record->uuid = generate_uuid();
    record->description = object;
    return record;
}

// The uuid file, then the engine's finalize step into the public folder.
StageFigures finalize_into(const std::shared_ptr<TMCMetadata>& record, const std::string& prepDir, const std::string& publicDir) {
    const std::string uuidPath = uuid_path(prepDir, record->basename);
    {
        std::ofstream out(uuidPath, std::ios::binary | std::ios::trunc);
        out << record->uuid;
        if (!out) throw std::runtime_error(fmt::format("Failed to write {}", uuidPath));
    }
    Engine engine(nullptr);
    engine.prep_dir = prepDir;
    engine.public_dir = publicDir;
    engine.job.collection_id = record->basename;
    engine.job.enable_iq = record->enableIQ;
    const bench::StorageWrites before = bench::storage_writes();
    const auto start = std::chrono::steady_clock::now();
    engine.finalize_and_cleanup(record);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bench::StorageWrites wrote = bench::storage_writes() - before;
    std::cout << fmt::format("finalize: {:.3f} s, collection {} in {}, {}\n", s, record->basename, publicDir,
                             written_text(wrote));
    return {s, wrote};
}

// The collection record of an earlier run, from the one details file in the folder.
std::shared_ptr<TMCMetadata> read_record(const std::string& prepDir, const Bytes32& key, const Bytes16& iv) {
    std::vector<fs::path> details;
    for (const auto& entry : fs::directory_iterator(prepDir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".tmc") details.push_back(entry.path());
    }
    if (details.size() != 1) {
        throw std::runtime_error(fmt::format("{} holds {} collection details files, not one", prepDir, details.size()));
    }
    auto collection = read_collection_details(details.front().string(), spdlog::get("Stage3"), &key, &iv);
    if (!collection) throw std::runtime_error(fmt::format("Cannot read {} with the given key", details.front().string()));
    return collection->metadata;
}

void print_stage2_breakdown(const StageClock& clock) {
    using Phase = StageClock::Phase;
    std::cout << fmt::format(
        "stage 2 breakdown: read {:.2f} s, hash {:.2f} s, decode {:.2f} s, blend {:.2f} s, encode {:.2f} s, "
        "write {:.2f} s\n",
        clock.seconds(Phase::Read), clock.seconds(Phase::HashCipher), clock.seconds(Phase::Decode),
        clock.seconds(Phase::Reduce), clock.seconds(Phase::Encode), clock.seconds(Phase::Write));
}

void print_stage3_breakdown(const StageClock& clock) {
    using Phase = StageClock::Phase;
    std::cout << fmt::format(
        "stage 3 breakdown: read {:.2f} s, decode {:.2f} s, reduce {:.2f} s, encode {:.2f} s, write {:.2f} s, "
        "waiting {:.2f} s\n",
        clock.seconds(Phase::Read), clock.seconds(Phase::Decode), clock.seconds(Phase::Reduce),
        clock.seconds(Phase::Encode), clock.seconds(Phase::Write), clock.seconds(Phase::Waiting));
}

StageFigures run_stage3(const std::shared_ptr<TMCMetadata>& record, const std::string& prepDir, float memoryGB) {
    const std::string metaPath = tmm_path(prepDir, record->basename, false);
    const auto before = fs::file_size(metaPath) / kMetadatumRecordBytes;
    StageProgress progress;
    const bench::StorageWrites writesBefore = bench::storage_writes();
    const auto start = std::chrono::steady_clock::now();
    TilerN tiler(record, prepDir, memoryGB);
    tiler.process(progress);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bench::StorageWrites wrote = bench::storage_writes() - writesBefore;
    const auto tiles = fs::file_size(metaPath) / kMetadatumRecordBytes - before;
    std::cout << fmt::format("stage 3: {:.3f} s, {:.1f} tiles/s, {}\n", s, static_cast<double>(tiles) / s,
                             written_text(wrote));
    std::cout << fmt::format("stage 3: {} tiles added to {} stored tiles, zoom limits {} x {}, {} piles of at most {} tiles, "
                             "at most {} decoded tiles held\n",
                             tiles, before, record->maxTimeZoom, record->maxFreqZoom, progress.checkpoints.load(),
                             tiler.maxTilesPerChunk(), tiler.peakDecodedTiles());
    print_stage3_breakdown(tiler.clock());
    return {s, wrote};
}

// Removes the files an earlier run left for this collection in the preparation folder
// and its fragment folder. Needed with a new random key: the earlier checkpoint cannot be
// deciphered with it, and a stage refuses to start from a checkpoint it cannot read.
std::size_t clear_collection_files(const fs::path& prepDir, const std::string& basename) {
    std::size_t removed = 0;
    for (const fs::path& folder : {prepDir, prepDir / kFragmentedDirName}) {
        if (!fs::is_directory(folder)) continue;
        std::vector<fs::path> stale;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file() && entry.path().filename().string().rfind(basename, 0) == 0) {
                stale.push_back(entry.path());
            }
        }
        for (const auto& path : stale) removed += fs::remove(path) ? 1 : 0;
    }
    return removed;
}

// The configuration the stages take their memory budget from, as the engine loads it:
// from the share directory, with the defaults written when there is no file yet.
void load_configuration() {
    Config::create_instance();
    if (config_error.size() >= 2) {
        throw std::runtime_error(
            fmt::format("The configuration {} cannot be used (pass --mem-gb to run without it):\n{}",
                        Config::config_file_path().string(), config_error));
    }
}

void print_stage1_breakdown(const StageClock& clock) {
    using Phase = StageClock::Phase;
    std::cout << fmt::format(
        "stage 1 breakdown: read {:.2f} s, spectrum {:.2f} s, tiles {:.2f} s, encode {:.2f} s, hash+cipher {:.2f} s, "
        "write {:.2f} s, waiting {:.2f} s\n",
        clock.seconds(Phase::Read), clock.seconds(Phase::Spectrum), clock.seconds(Phase::Tiles),
        clock.seconds(Phase::Encode), clock.seconds(Phase::HashCipher), clock.seconds(Phase::Write),
        clock.seconds(Phase::Waiting));
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("bench_pipeline", "Times the tiling stages on a folder of raw files");
    options.add_options()("raw", "folder of raw files", cxxopts::value<std::string>())(
        "prep", "preparation folder", cxxopts::value<std::string>())(
        "nfft", "FFT length (0: the engine's choice for 10 Hz bins)", cxxopts::value<std::uint64_t>()->default_value("1024"))(
        "iq", "also make IQ tiles")("mem-gb", "memory budget in GB (default: from the configuration)",
                                    cxxopts::value<float>()->default_value("-1"))(
        "stages", "stages to run: 1, 12, 123 or 3", cxxopts::value<std::string>()->default_value("12"))(
        "key-hex", "collection key, 64 hex digits", cxxopts::value<std::string>()->default_value(""))(
        "iv-hex", "collection IV, 32 hex digits", cxxopts::value<std::string>()->default_value(""))(
        "synthetic-gb", "write a synthetic recording of this size first when DIR has no raw file",
        cxxopts::value<double>()->default_value("0"))(
        "public", "after stage 3, finalize the collection into this public folder", cxxopts::value<std::string>())(
        "object", "the collection's object name", cxxopts::value<std::string>()->default_value(""))(
        "no-peers", "do not time the spectrum alone and the bare DFTs before stage 1")(
        "h,help", "this text");
    const auto args = options.parse(argc, argv);
    const bool pyramidOnly = args["stages"].as<std::string>() == "3";
    if (args.count("help") || (!pyramidOnly && !args.count("raw")) || !args.count("prep")) {
        std::cout << options.help() << "\n";
        return args.count("help") ? 0 : 2;
    }
    try {
        // Checked before anything is written, the configuration and a synthetic recording included.
        require_valid_object_name(args["object"].as<std::string>());
        add_engine_logger_names();
        create_console_loggers();
        set_sink_level(0, spdlog::level::warn);
        if (!(args["mem-gb"].as<float>() > 0.0f)) {
            load_configuration();
        }

        const std::string prepDir = args["prep"].as<std::string>();
        const std::string stages = args["stages"].as<std::string>();
        if (stages != "1" && stages != "12" && stages != "123" && stages != "3") {
            throw std::runtime_error(fmt::format("Unknown --stages {}: use 1, 12, 123 or 3", stages));
        }
        const std::string publicDir = args.count("public") ? args["public"].as<std::string>() : std::string();
        if (!publicDir.empty() && stages != "123" && stages != "3") {
            throw std::runtime_error("--public finalizes after stage 3: use --stages 123 or 3");
        }
        // Held until the run ends, so that no job or other run writes the folder meanwhile.
        const PrepFolderLock prepLock(prepDir);
        if (pyramidOnly) {
            Bytes32 key{};
            Bytes16 iv{};
            if (!hex_to_bytes32(args["key-hex"].as<std::string>(), key) ||
                !hex_to_bytes16(args["iv-hex"].as<std::string>(), iv)) {
                throw std::runtime_error("--stages 3 needs the collection's --key-hex (64) and --iv-hex (32 hex digits)");
            }
            const auto stored = read_record(prepDir, key, iv);
            run_stage3(stored, prepDir, args["mem-gb"].as<float>());
            if (!publicDir.empty()) finalize_into(stored, prepDir, publicDir);
            std::cout << fmt::format("peak memory: {:.1f} MB\n", peak_rss_mb());
            return 0;
        }
        const fs::path rawDir = args["raw"].as<std::string>();
        fs::create_directories(rawDir);
        if (raw_files(rawDir).empty() && args["synthetic-gb"].as<double>() > 0.0) {
            write_synthetic(rawDir, args["synthetic-gb"].as<double>());
        }
        const auto files = raw_files(rawDir);
        if (files.empty()) {
            throw std::runtime_error(fmt::format("No .raw file in {}", rawDir.string()));
        }
        std::uint64_t rawBytes = 0;
        for (const auto& f : files) {
            rawBytes += fs::file_size(f);
        }

        auto record = make_record(files, args["nfft"].as<std::uint64_t>(), args.count("iq") != 0,
                                  args["object"].as<std::string>());
        const std::string keyHex = args["key-hex"].as<std::string>();
        const std::string ivHex = args["iv-hex"].as<std::string>();
        if (!keyHex.empty() || !ivHex.empty()) {
            if (!hex_to_bytes32(keyHex, record->encryption_key) || !hex_to_bytes16(ivHex, record->encryption_iv)) {
                throw std::runtime_error("--key-hex needs 64 and --iv-hex 32 hex digits");
            }
        } else {
            if (!generate_key_and_iv(record->encryption_key, record->encryption_iv)) {
                throw std::runtime_error("Failed to make a collection key");
            }
            if (const std::size_t removed = clear_collection_files(prepDir, record->basename); removed != 0) {
                std::cout << fmt::format("removed {} file(s) of an earlier run made with another key\n", removed);
            }
        }
        fs::create_directories(prepDir);
        std::cout << fmt::format("collection {}: {} raw file(s), {:.1f} MB, nfft {}\n", record->basename,
                                 files.size(), static_cast<double>(rawBytes) * 1e-6, record->nfft);

        // The peers of the same run: the spectrum of the same files alone, and the bare DFTs of its rows.
        double spectrumSeconds = 0.0;
        double dftSeconds = 0.0;
        if (args.count("no-peers") == 0) {
            std::vector<std::string> paths;
            for (const auto& f : files) paths.push_back(f.string());
            const bench::SpectrumRun spectrum = bench::spectrum_alone(paths, record->nfft, record->swapIQ,
                                                                      record->invChanOrder);
            spectrumSeconds = spectrum.seconds;
            dftSeconds = bench::bare_dft_seconds(spectrum.rows, spectrum.channels, record->nfft);
            std::cout << fmt::format("spectrum alone: {:.3f} s, {:.1f} raw MB/s; dft ceiling: {:.1f} raw MB/s\n",
                                     spectrumSeconds, static_cast<double>(rawBytes) * 1e-6 / spectrumSeconds,
                                     static_cast<double>(rawBytes) * 1e-6 / dftSeconds);
        }

        StageFigures stage1;
        {
            StageProgress progress;
            const bench::StorageWrites before = bench::storage_writes();
            const auto start = std::chrono::steady_clock::now();
            Tiler0 tiler(rawDir.string(), prepDir, record, false, args["mem-gb"].as<float>(), true);
            tiler.process(progress);
            stage1.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            stage1.wrote = bench::storage_writes() - before;
            std::cout << fmt::format("stage 1: {:.3f} s, {:.1f} raw MB/s", stage1.seconds,
                                     static_cast<double>(rawBytes) * 1e-6 / stage1.seconds);
            if (spectrumSeconds > 0.0) {
                std::cout << fmt::format(" ({:.2f}x the spectrum alone)", spectrumSeconds / stage1.seconds);
            }
            std::cout << ", " << written_text(stage1.wrote) << "\n";
            print_stage1_breakdown(tiler.clock());
        }
        StageFigures stage2;
        if (stages.size() >= 2) {
            StageProgress progress;
            const bench::StorageWrites before = bench::storage_writes();
            const auto start = std::chrono::steady_clock::now();
            Tile0Merger merger(prepDir, prepDir, record);
            merger.process(progress);
            stage2.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            stage2.wrote = bench::storage_writes() - before;
            const auto tiles = fs::file_size(tmm_path(prepDir, record->basename, false)) / 88;
            std::cout << fmt::format("stage 2: {:.3f} s, {:.1f} tiles/s, {}\n", stage2.seconds,
                                     static_cast<double>(tiles) / stage2.seconds, written_text(stage2.wrote));
            print_stage2_breakdown(merger.clock());
        }
        if (stages == "123") {
            const StageFigures stage3 = run_stage3(record, prepDir, args["mem-gb"].as<float>());
            // Wall time of the three stages, for the line over all three.
            const double stagesSeconds = stage1.seconds + stage2.seconds + stage3.seconds;
            const double stagesRate = static_cast<double>(rawBytes) * 1e-6 / stagesSeconds;
            std::cout << fmt::format("stages 123: {:.1f} raw MB/s", stagesRate);
            if (dftSeconds > 0.0) {
                std::cout << fmt::format(" ({:.3f}x the dft ceiling)",
                                         stagesRate / (static_cast<double>(rawBytes) * 1e-6 / dftSeconds));
            }
            std::cout << "\n";
            if (!publicDir.empty()) {
                const StageFigures finalize = finalize_into(record, prepDir, publicDir);
                const double jobSeconds = stagesSeconds + finalize.seconds;
                const std::uint64_t jobWrote =
                    stage1.wrote.written + stage2.wrote.written + stage3.wrote.written + finalize.wrote.written;
                const std::uint64_t published = collection_bytes(publicDir, record->basename);
                std::cout << fmt::format(
                    "job: wrote {:.1f} MB for a collection of {:.1f} MB ({:.3f}x); stage 2 and finalize {:.1f}% of "
                    "its {:.3f} s; stage 3 {:.2f}x stage 1\n",
                    static_cast<double>(jobWrote) * 1e-6, static_cast<double>(published) * 1e-6,
                    static_cast<double>(jobWrote) / static_cast<double>(published),
                    100.0 * (stage2.seconds + finalize.seconds) / jobSeconds, jobSeconds,
                    stage3.seconds / stage1.seconds);
            }
        }
        std::cout << fmt::format("peak memory: {:.1f} MB\n", peak_rss_mb());
    } catch (const std::exception& e) {
        std::cerr << "bench_pipeline: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
