#pragma once
// Broadband bursts are left out of the search: a burst lights many adjacent columns of the
// same rows, and every path through it would pick it up. A row is cut into segments of 16
// columns (aligned to the global column grid, so blocks agree where they overlap); a
// segment where at least three quarters of the cells are more than twice their noise
// level is bright, and a run of at least 4 bright segments (64 columns) is a burst: it and
// one segment on each side are given the fill value. A narrowband signal lights a few
// columns of a row, and even the window sidelobes of a carrier 90 dB above the noise stay
// within 64 columns.

#include <cstdint>

namespace telmora {

inline constexpr int kBurstSegment = 16;
inline constexpr float kBurstLevel = 2.0f;
inline constexpr int kBurstMinSegments = 4;

// `row` holds columns [first_column, first_column + count), divided by their noise level.
// Returns the number of cells given the fill value.
std::int64_t mask_broadband_bursts(float* row, std::int64_t first_column, std::int64_t count, float fill);

}  // namespace telmora
