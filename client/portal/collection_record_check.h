#pragma once
// Checks on a collection record from another machine before an assembler does any
// arithmetic with it: its grid, tile size and zooms decide plane sizes and tile
// indices, its bounds decide which tiles are asked for. A record that would overflow,
// divide by zero or allocate without bound raises std::runtime_error
// "invalid collection record: ..." naming the value.

#include "common/storage/tmc_metadata.h"

namespace telmora {

// Times are seconds since 1970 up to the year 2286; frequencies 0 Hz to 1 THz.
inline constexpr double kLatestRecordTime = 1e10;
inline constexpr double kHighestRecordFrequency = 1e12;

// Tile size, grid, zooms and bounds: what the tile assembler relies on.
void check_collection_record(const TMCMetadata& record);
// The same, with tiles from one sample a side, and the front-end settings with their
// channels: what the IQ assembler relies on.
void check_iq_collection_record(const TMCMetadata& record);

}  // namespace telmora
