#pragma once
// The largest tile index file (.tmm, .iqm) a collection record can account for. A
// fetched index is refused above it while it streams, so a peer cannot make the
// viewer hold gigabytes for a collection of a few thousand tiles.

#include <cstdint>

#include "common/storage/tmc_metadata.h"

namespace telmora {

// Never more than this, whatever the record claims.
inline constexpr std::uint64_t kIndexBytesCeiling = std::uint64_t{256} << 20;
// Never less than this, so small collections are not refused over rounding.
inline constexpr std::uint64_t kIndexBytesFloor = std::uint64_t{1} << 20;

// Twice the bytes of one record per tile of the full pyramid: every time zoom 0 ..
// maxTimeZoom against every frequency zoom 0 .. maxFreqZoom over the record's bounds.
std::uint64_t max_tmm_bytes(const TMCMetadata& record);
// Twice the bytes of one record per IQ tile of every channel of every front-end setting.
std::uint64_t max_iqm_bytes(const TMCMetadata& record);

}  // namespace telmora
