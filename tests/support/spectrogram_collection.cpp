/*
 * Writes a collection whose pixel powers follow from a formula, so a test can work out what a
 * picture should show. The arguments are checked first; then level 0 is drawn and indexed in a
 * preparation folder, the pyramid is built there, and the data files are copied to the public
 * folder. Chosen tiles are spoiled only in those public copies. Index, details and uuid file are
 * written last, because the details carry the hash of the index.
 */
#include "tests/support/spectrogram_collection.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "common/logging.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/spectrogram_tile_table.h"
#include "common/storage/tel_metadatum.h"
#include "common/storage/tile_image.h"
#include "server/pipeline/stage_support/stage_progress.h"
#include "server/pipeline/pyramid/tiler_n.h"
#include "tests/support/file_contents.h"

namespace telmora::test {

// Cells are numbered row by row, so each tile has its own level when the step is above zero: with
// 4 columns, tile (1, 2) is cell 6 and holds 30 dB, or 40 dB on its diagonal.
double spectrogram_collection_db(int columns, std::int64_t a, std::int64_t c, int row, int col, double db_per_cell) {
    return static_cast<double>(columns * a + c) * db_per_cell + (row == col ? 10.0 : 0.0);
}

double spectrogram_collection_noise(std::int64_t a, std::int64_t c, int row, int col, double noise_db) {
    if (noise_db <= 0.0) return 0.0;
    // A fixed mix of the pixel's position, so that every run writes the same bytes.
    std::uint64_t x = static_cast<std::uint64_t>(a) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(c) * 0xC2B2AE3D27D4EB4FULL ^
                      static_cast<std::uint64_t>(row) * 0x165667B19E3779F9ULL ^ static_cast<std::uint64_t>(col) * 0x27D4EB2F165667C5ULL;
    // These shifts and multiplications spread each input bit over the whole word, so neighbouring
    // pixels get unrelated noise.
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    // The upper 53 bits fit a double exactly; divided by 2^53 they give a fraction from 0 to just
    // below 1.
    return static_cast<double>(x >> 11) / static_cast<double>(1ULL << 53) * noise_db;
}

namespace {

// Runs before anything touches the disk, so rejected arguments leave no folder behind. The grid
// size comes first because the later checks use rows - 1 and columns - 1.
void check_grid(int rows, int columns, int tile_side, const SpectrogramCollectionOptions& options) {
    if (rows < 1 || columns < 1) throw std::invalid_argument(fmt::format("grid {}x{} has no tiles", rows, columns));
    if (tile_side < 16 || tile_side > 4096)
        throw std::invalid_argument(fmt::format("tile side {} is outside 16-4096 pixels", tile_side));
    // Written as a negated comparison so that NaN is rejected too; a plain "< 0.0" would let it
    // pass.
    if (!(options.db_per_cell >= 0.0) || !(options.noise_db >= 0.0))
        throw std::invalid_argument("the power step and the noise must be non-negative numbers");
    // The brightest possible pixel is on the diagonal of the last tile with full noise: a 4x4 grid
    // at 5 dB and 3 dB of noise gives 15 * 5 + 10 + 3 = 88 dB.
    const double highest = spectrogram_collection_db(columns, rows - 1, columns - 1, 0, 0, options.db_per_cell) + options.noise_db;
    if (!(highest <= kMaxSpectrogramCollectionDb)) {
        throw std::invalid_argument(fmt::format(
            "grid {}x{} at {} dB per cell reaches {} dB, above the {} dB the pyramid builder's linear power holds; "
            "use a smaller grid or step",
            rows, columns, options.db_per_cell, highest, kMaxSpectrogramCollectionDb));
    }
    for (const auto& [a, c] : options.spoiled_tiles) {
        if (a < 0 || a >= rows || c < 0 || c >= columns)
            throw std::invalid_argument(fmt::format("tile {}:{} is outside the {}x{} grid", a, c, rows, columns));
    }
}

// Both the search for the power range and the drawing of the tiles go through this function, so
// the range fits the pixels drawn.
double pixel_db(int columns, int a, int c, int r, int col, const SpectrogramCollectionOptions& options) {
    return spectrogram_collection_db(columns, a, c, r, col, options.db_per_cell) +
           spectrogram_collection_noise(a, c, r, col, options.noise_db);
}

// Overwrites the stored bytes of the level-0 tiles with bytes no tile table starts with.
void spoil_tiles(const std::string& dir, const std::string& basename, const TelMetadatumSet& index,
                 const std::vector<std::pair<int, int>>& tiles) {
    for (const auto& [a, c] : tiles) {
        // This entry is just a search key holding the tile's position at level 0; file, offset and
        // size come from the entry found.
        const auto key = std::make_shared<TelMetadatum>(kFirstTimeIndex + a, kFirstFreqIndex + c, 0, 0);
        const auto found = index.find(key);
        if (found == index.end()) throw std::runtime_error(fmt::format("tile {}:{} is not in the index", a, c));
        const std::string path = tms_path(dir, basename, (*found)->file, false);
        // Opening for reading and writing keeps the existing contents; output mode alone would
        // truncate the file and lose the other tiles.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>((*found)->startBytes));
        // Exactly the stored length is replaced, so the tiles that follow keep their offsets.
        const std::vector<char> junk((*found)->sizeBytes, static_cast<char>(0xFF));
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        if (!file) throw std::runtime_error(fmt::format("Could not overwrite tile {}:{} in {}", a, c, path));
    }
}

}  // namespace

SpectrogramCollection write_spectrogram_collection(const std::filesystem::path& public_dir, int rows, int columns,
                                                   int tile_side, double db_per_cell) {
    SpectrogramCollectionOptions options;
    options.db_per_cell = db_per_cell;
    return write_spectrogram_collection(public_dir, rows, columns, tile_side, options);
}

// A failure after the preparation folder is made throws and leaves that folder on disk, since it
// is removed only at the very end.
SpectrogramCollection write_spectrogram_collection(const std::filesystem::path& public_dir, int rows, int columns,
                                                   int tile_side, const SpectrogramCollectionOptions& options) {
    check_grid(rows, columns, tile_side, options);
    std::filesystem::create_directories(public_dir);
    const std::string dir = public_dir.string();
    const auto logger = named_logger_or_silent("Local");
    constexpr double kGridSec = 1.0;
    constexpr double kGridHz = 1e6;

    SpectrogramCollection made;
    made.record = std::make_shared<TMCMetadata>(
        std::vector<IQFile>{IQFile(fmt::format("grid_{}x{}_{}.raw", rows, columns, tile_side), std::string(32, 'a'))},
        false, false, false, 0, 1024, 0, TileSize{tile_side, tile_side}, kGridHz, kGridSec);
    TMCMetadata& record = *made.record;
    made.basename = record.basename;
    record.provider = Provider::LOCAL;
    record.uuid = generate_uuid();
    record.version = kCollectionFormatVersion;
    record.description = fmt::format("grid {}x{}", rows, columns);
    record.status = "finalized";
    // Without noise the extremes are known: 0 dB off the diagonal of tile (0, 0), and the diagonal
    // of the last tile. With noise they depend on the mixed values, so the loops below visit every
    // pixel.
    double power_min = 0.0;
    double power_max = spectrogram_collection_db(columns, rows - 1, columns - 1, 0, 0, options.db_per_cell);
    if (options.noise_db > 0.0) {
        power_min = std::numeric_limits<double>::max();
        power_max = std::numeric_limits<double>::lowest();
        for (int a = 0; a < rows; ++a)
            for (int c = 0; c < columns; ++c)
                for (int r = 0; r < tile_side; ++r)
                    for (int col = 0; col < tile_side; ++col) {
                        const double db = pixel_db(columns, a, c, r, col, options);
                        power_min = std::min(power_min, db);
                        power_max = std::max(power_max, db);
                    }
    }
    // The upper limits are the ends of the last tiles: 3 rows span 1700000000 s to 1700000003 s,
    // and 4 columns span 1400 MHz to 1404 MHz.
    record.bounds = Bounds{Range{kFirstTimeIndex * kGridSec, (kFirstTimeIndex + rows) * kGridSec},
                           Range{kFirstFreqIndex * kGridHz, (kFirstFreqIndex + columns) * kGridHz},
                           Range{power_min, power_max}};
    // The spans go from one pixel to the whole grid: with 256-pixel tiles and 3 rows, from 1/256 s
    // to 3 s.
    record.uiTimeSpanSec = Range{kGridSec / tile_side, rows * kGridSec};
    record.uiFreqSpanHz = Range{kGridHz / tile_side, columns * kGridHz};
    record.compute_derived_texts();

    // Values derived from the position, the same on every run. Both fields are reset before the
    // public details are written.
    for (std::size_t i = 0; i < record.encryption_key.size(); ++i) record.encryption_key[i] = static_cast<std::uint8_t>(i * 5 + 3);
    for (std::size_t i = 0; i < record.encryption_iv.size(); ++i) record.encryption_iv[i] = static_cast<std::uint8_t>(i * 11 + 1);

    // Level 0 goes into a preparation folder as the merge leaves it; the pyramid
    // builder adds the coarser levels; the finished files then move to the public folder.
    const std::filesystem::path prep_dir = public_dir.parent_path() / fmt::format("prep_{}", made.basename);
    std::filesystem::create_directories(prep_dir);
    const std::string prep = prep_dir.string();
    // One mapping serves all level-0 tiles, so equal pixel values mean equal power across tile
    // borders.
    const PowerMapping mapping = power_mapping_for_range(power_min, power_max);
    // Every pixel counts as valid, so one mask image is encoded once and shared by all tiles.
    const cv::Mat mask(tile_side, tile_side, CV_8UC1, cv::Scalar(255));
    const std::vector<std::uint8_t> mask_png = encode_png(mask);
    std::vector<std::uint8_t> data;
    auto level0 = std::make_shared<TelMetadatumSet>();
    flatbuffers::FlatBufferBuilder builder;
    for (int a = 0; a < rows; ++a) {
        for (int c = 0; c < columns; ++c) {
            cv::Mat power(tile_side, tile_side, CV_8UC1);
            for (int r = 0; r < tile_side; ++r) {
                for (int col = 0; col < tile_side; ++col) {
                    power.at<std::uint8_t>(r, col) =
                        db_to_pixel(pixel_db(columns, a, c, r, col, options), mapping.scale, mapping.offset);
                }
            }
            const std::vector<std::uint8_t> power_png = encode_png(power);
            SpectrogramTileContent content;
            content.ti = kFirstTimeIndex + a;
            content.fi = kFirstFreqIndex + c;
            content.scale = mapping.scale;
            content.offset = mapping.offset;
            // Mean and peak share one image because each level-0 pixel stands for a single power
            // value. The content holds pointers, so both PNG buffers must live until the tile is
            // finished.
            content.meanPng = &power_png;
            content.peakPng = &power_png;
            content.maskPng = &mask_png;
            // The builder is reused for each tile, so hash, size and bytes must be taken from it
            // before the next round.
            finish_spectrogram_tile(builder, content);
            Bytes32 digest{};
            blake3_hash(builder.GetBufferPointer(), builder.GetSize(), digest);
            level0->insert(std::make_shared<TelMetadatum>(content.ti, content.fi, 0, 0, data.size(), builder.GetSize(),
                                                          0, digest));
            data.insert(data.end(), builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
        }
    }
    write_file_bytes(tms_path(prep, made.basename, 0, false), data);
    std::string hash;
    if (!write_metadata_file(tmm_path(prep, made.basename, false), level0, logger, &hash))
        throw std::runtime_error("Could not write the level-0 tile index");
    // Must be set before the details are written, so that they go with the level-0 index just
    // saved.
    record.tmmHash = hash;
    if (!write_collection_details(prep, made.record, logger, true))
        throw std::runtime_error("Could not write the level-0 collection details");

    TilerN pyramid(made.record, prep, 1.0f);
    StageProgress progress;
    const std::int64_t last_file = pyramid.process(progress);
    // A stopped builder may have left levels unfinished, so nothing is published from it.
    if (progress.stopped.load()) throw std::runtime_error("The pyramid builder stopped early");

    // The hash is read from the record after the builder, which shares that record, has run; the
    // local `hash` still belongs to the level-0 index.
    auto index = loadTMM(tmm_path(prep, made.basename, false), false, logger, 0, record.tmmHash);
    if (!index) throw std::runtime_error("Could not read back the tile index of the pyramid");
    // last_file is included: a value of 2 tries files 0, 1 and 2, and numbers without a file are
    // skipped.
    for (std::int64_t file = 0; file <= last_file; ++file) {
        const std::string from = tms_path(prep, made.basename, static_cast<std::uint64_t>(file), false);
        if (std::filesystem::exists(from)) {
            std::filesystem::copy_file(from, tms_path(dir, made.basename, static_cast<std::uint64_t>(file), false),
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
    // Only the copied data files change. The index still holds the original offsets, sizes and
    // hashes, so a spoiled tile is listed but its bytes no longer match.
    spoil_tiles(dir, made.basename, *index, options.spoiled_tiles);
    if (!write_metadata_file(tmm_path(dir, made.basename, false), index, logger, &hash))
        throw std::runtime_error("Could not write the tile index");
    // The index was written anew in the public folder, so its hash replaces the earlier one before
    // the details are saved.
    record.tmmHash = hash;
    record.encryption_key = {};
    record.encryption_iv = {};
    if (!write_collection_details(dir, made.record, logger, false))
        throw std::runtime_error("Could not write the collection details");
    write_file_text(uuid_path(dir, made.basename), record.uuid);
    std::filesystem::remove_all(prep_dir);
    return made;
}

}  // namespace telmora::test
