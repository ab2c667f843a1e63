#pragma once
// Planning of the zoom pyramid: the zoom limits, every tile that must exist, and the
// piles (zoom rectangles under one top tile) that are generated one at a time within
// the memory budget. A tile with tz >= 1 is made from its two time children
// (2ti, fi, tz-1, fz) and (2ti+1, fi, tz-1, fz); a tile with tz = 0 and fz >= 1 from its two
// frequency children (ti, 2fi, 0, fz-1) and (ti, 2fi+1, 0, fz-1).

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "common/storage/tel_metadatum.h"

namespace telmora {

// Zoom rectangle of a pile: (tzMin, fzMin) is its bottom level, (tzMax, fzMax) its top.
struct PileBounds {
    std::int64_t tzMin = 0;
    std::int64_t tzMax = 0;
    std::int64_t fzMin = 0;
    std::int64_t fzMax = 0;

    std::string to_string() const;
    bool operator==(const PileBounds&) const = default;
};

// Smallest pile that makes progress: one parent and its two children.
inline constexpr std::uint64_t kMinTilesPerPile = 3;

// Index v of a finer level seen at a level 2^zoom coarser (floor division, also for negatives).
inline std::int64_t coarser_index(std::int64_t v, std::int64_t zoom) { return v >> zoom; }

struct Level0Ranges {
    std::int64_t minTi = 0;
    std::int64_t maxTi = 0;
    std::int64_t minFi = 0;
    std::int64_t maxFi = 0;
};

// Index ranges of the level-(0, 0) tiles of a set; all zero when it holds none.
Level0Ranges find_level0_ranges(const TelMetadatumSet& tiles);

// Largest zoom z at which the level-0 index range lo..hi still spans at least three
// tiles (hi / 2^z - lo / 2^z >= 2), or 0.
std::int64_t max_zoom(std::int64_t lo, std::int64_t hi);

// Keys of the two children of a tile above level (0, 0), in order.
struct ChildKeys {
    TelMetadatumPtr first;
    TelMetadatumPtr second;
};
ChildKeys child_keys(const TelMetadatum& tile);

// Every tile of every level (tz, fz) up to the limits that has at least one planned
// child, not counting the tiles of `existing` (which are at level (0, 0)).
std::shared_ptr<TelMetadatumSet> plan_tiles(const TelMetadatumSet& existing, std::int64_t maxTimeZoom,
                                            std::int64_t maxFreqZoom, spdlog::logger& logger);

// Number of tiles of the zoom rectangle below one top tile, bottom level included.
std::uint64_t pile_size(const PileBounds& bounds);

// Next pile: its bottom level is the child level of the first remaining tile (all of
// whose tiles exist), its top as high as the remaining tiles reach, shrunk until the pile
// fits maxTilesPerChunk but never below the first remaining tile's own level, so every
// pile makes that tile. Returns the pile size. Throws std::runtime_error for an empty
// remaining set or a budget below kMinTilesPerPile.
std::uint64_t choose_pile_zooms(PileBounds& bounds, const TelMetadatumSet& remaining, std::uint64_t maxTilesPerChunk,
                                spdlog::logger& logger);

// The top-level tiles (tzMax, fzMax) above every remaining tile inside the rectangle, as
// search keys: the remaining tiles of the top level themselves, plus the ancestors of
// remaining tiles below a top tile that already exists.
std::shared_ptr<TelMetadatumSet> find_top_tiles(const PileBounds& bounds, const TelMetadatumSet& remaining,
                                                spdlog::logger& logger);

}  // namespace telmora
