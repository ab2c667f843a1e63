/*
 * Loads one level-0 tile by its index and turns it into pixel planes plus a table of linear power.
 * The constructor fetches the collection and its index once, and each load then goes from index
 * lookup to stored bytes, checks, image decoding and table. A tile absent from the index gives
 * null, while an indexed tile that fails a check throws, so damaged data is not mistaken for a
 * gap.
 */
#include "client/signal_search/level0_tile_source.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/storage/spectrogram_tile_table.h"
#include "common/storage/tile_image.h"

namespace telmora {

// The later members read backend_, not the moved-from parameter, and rely on backend_ being
// declared first.
Level0TileSource::Level0TileSource(std::shared_ptr<BaseBackendClient> backend, const std::string& collection_id)
    : backend_(std::move(backend)),
      collection_id_(collection_id),
      collection_(backend_->get_loaded_collection(collection_id)),
      index_(backend_->get_metadata(collection_id)) {
    if (!collection_->metadata || !index_) throw std::runtime_error("The collection has no record or no tile index");
}

std::shared_ptr<const Level0Tile> Level0TileSource::load(std::int64_t ti, std::int64_t fi) const {
    // The two zeros are the tz and fz keys, checked again below against what the tile itself
    // stores.
    const auto key = std::make_shared<TelMetadatum>(ti, fi, 0, 0);
    const auto found = index_->find(key);
    if (found == index_->end()) return nullptr;
    const std::shared_ptr<TelMetadatum>& entry = *found;
    const std::string name = entry->key_string();

    std::vector<std::uint8_t> bytes;
    backend_->get_tms(collection_id_, entry, bytes);
    if (bytes.empty())
        throw std::runtime_error(fmt::format("Tile {} cannot be read or fails its digest check", name));
    const fb::SpectrogramTile* tile = verified_spectrogram_tile(bytes.data(), bytes.size());
    if (tile == nullptr) throw std::runtime_error(fmt::format("Tile {} is not a spectrogram tile", name));
    if (tile->ti() != ti || tile->fi() != fi || tile->tz() != 0 || tile->fz() != 0) {
        throw std::runtime_error(fmt::format("Tile {} holds the keys ti({}) fi({}) tz({}) fz({})", name, tile->ti(),
                                             tile->fi(), tile->tz(), tile->fz()));
    }
    const float scale = tile->scale();
    const float offset = tile->offset();
    if (!usable_pixel_mapping(scale, offset))
        throw std::runtime_error(fmt::format("Tile {} has no usable power mapping: scale {} offset {}", name, scale, offset));

    // Both planes are decoded to the collection's tile size, which the grid also uses to place
    // pixels.
    const TileSize size = collection_->metadata->tileSize;
    auto decoded = std::make_shared<Level0Tile>();
    try {
        decode_png_into(tile->meanImage(), CV_8UC1, size.height, size.width, "mean power", decoded->mean);
        decode_png_into(tile->maskImage(), CV_8UC1, size.height, size.width, "mask", decoded->mask);
    } catch (const std::exception& error) {
        // Rethrown with the tile's name, which the decoder is not given.
        throw std::runtime_error(fmt::format("Tile {}: {}", name, error.what()));
    }
    // Only a mask that is 255 everywhere is released. A uniform mask of another value must stay,
    // because an empty one reads as full coverage.
    if (std::uint8_t value = 0; is_uniform(decoded->mask, value) && value == 255) decoded->mask.release();
    // One entry per possible pixel value, so readers look power up instead of calling pow for each
    // pixel: 20 dB becomes 100, -10 dB becomes 0.1.
    for (int pixel = 0; pixel < 256; ++pixel) {
        const double db = pixel_to_db(pixel, scale, offset);
        decoded->power[static_cast<std::size_t>(pixel)] = static_cast<float>(std::pow(10.0, db / 10.0));
    }
    return decoded;
}

}  // namespace telmora
