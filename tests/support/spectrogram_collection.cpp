#include "tests/support/spectrogram_collection.h"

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
#include "server/pipeline/stage_progress.h"
#include "server/pipeline/tiler_n.h"
#include "tests/support/file_contents.h"

namespace telmora::test {

double spectrogram_collection_db(int columns, std::int64_t a, std::int64_t c, int row, int col, double db_per_cell) {
    return static_cast<double>(columns * a + c) * db_per_cell + (row == col ? 10.0 : 0.0);
}

SpectrogramCollection write_spectrogram_collection(const std::filesystem::path& public_dir, int rows, int columns,
                                                   int tile_side, double db_per_cell) {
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
    const double power_max = spectrogram_collection_db(columns, rows - 1, columns - 1, 0, 0, db_per_cell);
    record.bounds = Bounds{Range{kFirstTimeIndex * kGridSec, (kFirstTimeIndex + rows) * kGridSec},
                           Range{kFirstFreqIndex * kGridHz, (kFirstFreqIndex + columns) * kGridHz},
                           Range{0.0, power_max}};
    record.uiTimeSpanSec = Range{kGridSec / tile_side, rows * kGridSec};
    record.uiFreqSpanHz = Range{kGridHz / tile_side, columns * kGridHz};
    record.compute_derived_texts();

    for (std::size_t i = 0; i < record.encryption_key.size(); ++i) record.encryption_key[i] = static_cast<std::uint8_t>(i * 5 + 3);
    for (std::size_t i = 0; i < record.encryption_iv.size(); ++i) record.encryption_iv[i] = static_cast<std::uint8_t>(i * 11 + 1);

    // Level 0 goes into a preparation folder as the merge leaves it; the pyramid
    // builder adds the coarser levels; the finished files then move to the public folder.
    const std::filesystem::path prep_dir = public_dir.parent_path() / fmt::format("prep_{}", made.basename);
    std::filesystem::create_directories(prep_dir);
    const std::string prep = prep_dir.string();
    const PowerMapping mapping = power_mapping_for_range(0.0, power_max);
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
                        db_to_pixel(spectrogram_collection_db(columns, a, c, r, col, db_per_cell), mapping.scale, mapping.offset);
                }
            }
            const std::vector<std::uint8_t> power_png = encode_png(power);
            SpectrogramTileContent content;
            content.ti = kFirstTimeIndex + a;
            content.fi = kFirstFreqIndex + c;
            content.scale = mapping.scale;
            content.offset = mapping.offset;
            content.meanPng = &power_png;
            content.peakPng = &power_png;
            content.maskPng = &mask_png;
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
    record.tmmHash = hash;
    if (!write_collection_details(prep, made.record, logger, true))
        throw std::runtime_error("Could not write the level-0 collection details");

    TilerN pyramid(made.record, prep, 1.0f);
    StageProgress progress;
    const std::int64_t last_file = pyramid.process(progress);
    if (progress.stopped.load()) throw std::runtime_error("The pyramid builder stopped early");

    auto index = loadTMM(tmm_path(prep, made.basename, false), false, logger, 0, record.tmmHash);
    for (std::int64_t file = 0; file <= last_file; ++file) {
        const std::string from = tms_path(prep, made.basename, static_cast<std::uint64_t>(file), false);
        if (std::filesystem::exists(from)) {
            std::filesystem::copy_file(from, tms_path(dir, made.basename, static_cast<std::uint64_t>(file), false),
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
    if (!write_metadata_file(tmm_path(dir, made.basename, false), index, logger, &hash))
        throw std::runtime_error("Could not write the tile index");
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
