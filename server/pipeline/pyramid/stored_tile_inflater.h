#pragma once
// A stored spectrogram tile read back and decoded for computation: its bytes read through
// the series' reader (digest checked) with its stored keys held against its record, its
// power planes turned into linear power and its mask decoded. Safe from several threads.

#include <cstdint>
#include <vector>

#include "common/storage/tel_metadatum.h"
#include "server/pipeline/pyramid/stored_tile_reader.h"
#include "server/pipeline/pyramid/tile_reduction.h"

namespace telmora {

class StoredTileInflater {
public:
    // Tiles of rows x cols pixels from `reader`, which must outlive this.
    StoredTileInflater(const StoredTileReader& reader, int rows, int cols);

    // The tile's bytes; throws std::runtime_error "Wrong tile time" (freq, time zoom, freq
    // zoom) when its stored keys differ from the record's, and for any read failure.
    void read(const TelMetadatum& record, std::vector<std::uint8_t>& bytes) const;
    // Decodes bytes that read() returned into `inflated`, touching nothing else.
    void decode(const std::vector<std::uint8_t>& bytes, const TelMetadatum& record, InflatedTMS& inflated) const;

private:
    const StoredTileReader& reader_;
    int rows_;
    int cols_;
};

}  // namespace telmora
