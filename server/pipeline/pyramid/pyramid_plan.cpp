/*
 * Works out which zoom tiles have to be generated and splits them into piles that fit a tile
 * budget. plan_tiles starts from the level (0, 0) tiles and derives parents level by level;
 * choose_pile_zooms then picks the zoom rectangle for the first remaining tile, and find_top_tiles
 * lists the top tiles over it. The functions keep no state between calls, so the next pile differs
 * only if the caller has changed the remaining set. The range searches rely on the sets being
 * ordered by (tz, fz, ti, fi).
 */
#include "server/pipeline/pyramid/pyramid_plan.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace telmora {

namespace {

constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::lowest();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();

// The tiles of one zoom pair, found by the set's (tz, fz, ti, fi) order.
std::pair<TelMetadatumSet::const_iterator, TelMetadatumSet::const_iterator> level_range(const TelMetadatumSet& set,
                                                                                        std::int64_t tz,
                                                                                        std::int64_t fz) {
    // The extreme ti and fi make these keys sort at the two ends of the level, so the range covers
    // negative indices too and is empty when the level has no tiles.
    auto first = set.lower_bound(std::make_shared<TelMetadatum>(kLowest, kLowest, tz, fz));
    auto last = set.upper_bound(std::make_shared<TelMetadatum>(kHighest, kHighest, tz, fz));
    return {first, last};
}

}  // namespace

std::string PileBounds::to_string() const {
    return fmt::format("tz=[{}, {}] fz=[{}, {}]", tzMin, tzMax, fzMin, fzMax);
}

Level0Ranges find_level0_ranges(const TelMetadatumSet& tiles) {
    // Minima start at the highest value and maxima at the lowest, so the first level-0 tile sets
    // all four; without such a tile these extremes must not be returned.
    Level0Ranges ranges{kHighest, kLowest, kHighest, kLowest};
    bool any = false;
    for (const auto& tile : tiles) {
        if (tile->tz != 0 || tile->fz != 0) continue;
        any = true;
        ranges.minTi = std::min(ranges.minTi, tile->ti);
        ranges.maxTi = std::max(ranges.maxTi, tile->ti);
        ranges.minFi = std::min(ranges.minFi, tile->fi);
        ranges.maxFi = std::max(ranges.maxFi, tile->fi);
    }
    return any ? ranges : Level0Ranges{};
}

std::int64_t max_zoom(std::int64_t lo, std::int64_t hi) {
    // Testing lo >= hi first keeps lo + 1 from overflowing when lo is the largest integer.
    if (lo >= hi || lo + 1 >= hi) return 0;
    // Stops at the first zoom with fewer than three tiles, since a coarser one cannot have more.
    // For 0..7, zoom 1 gives 0..3 and passes, zoom 2 gives 0..1 and fails, so the result is 1. The
    // limit of 63 keeps the shift below the width of the integer.
    std::int64_t zoom = 1;
    while (zoom < 63 && coarser_index(lo, zoom) + 1 < coarser_index(hi, zoom)) ++zoom;
    return zoom - 1;
}

ChildKeys child_keys(const TelMetadatum& tile) {
    // Time takes precedence: a tile with both zooms above 0 is split in time, the same choice
    // plan_tiles makes, and the two must agree.
    if (tile.tz >= 1) {
        return {std::make_shared<TelMetadatum>(2 * tile.ti, tile.fi, tile.tz - 1, tile.fz),
                std::make_shared<TelMetadatum>(2 * tile.ti + 1, tile.fi, tile.tz - 1, tile.fz)};
    }
    if (tile.fz >= 1) {
        return {std::make_shared<TelMetadatum>(tile.ti, 2 * tile.fi, 0, tile.fz - 1),
                std::make_shared<TelMetadatum>(tile.ti, 2 * tile.fi + 1, 0, tile.fz - 1)};
    }
    return {};
}

std::shared_ptr<TelMetadatumSet> plan_tiles(const TelMetadatumSet& existing, std::int64_t maxTimeZoom,
                                            std::int64_t maxFreqZoom, spdlog::logger& logger) {
    auto plan = std::make_shared<TelMetadatumSet>();
    for (const auto& tile : existing) {
        if (tile->tz == 0 && tile->fz == 0) plan->insert(tile);
    }
    // Levels are visited so that the child level, (tz - 1, fz) or (0, fz - 1), is complete before
    // its parents are derived from it.
    for (std::int64_t tz = 0; tz <= maxTimeZoom; ++tz) {
        for (std::int64_t fz = 0; fz <= maxFreqZoom; ++fz) {
            std::uint64_t count = 0;
            if (tz == 0 && fz == 0) {
                auto [first, last] = level_range(*plan, 0, 0);
                count = static_cast<std::uint64_t>(std::distance(first, last));
            } else {
                // A tile is planned exactly when one of its children is: take the parents of the child level.
                const bool timeChildren = tz >= 1;
                const std::int64_t childTz = timeChildren ? tz - 1 : 0;
                const std::int64_t childFz = timeChildren ? fz : fz - 1;
                // Parents are collected first and inserted after the walk. They sort behind the
                // child level and may land before `last` (the set's end when level (0, 1) is
                // built), so inserting during the walk would make it run on into the new tiles.
                std::vector<TelMetadatumPtr> parents;
                auto [first, last] = level_range(*plan, childTz, childFz);
                for (auto it = first; it != last; ++it) {
                    const auto& child = **it;
                    const std::int64_t ti = timeChildren ? coarser_index(child.ti, 1) : child.ti;
                    const std::int64_t fi = timeChildren ? child.fi : coarser_index(child.fi, 1);
                    // Drops neighbouring repeats only. Time children ordered (4, 0), (4, 1), (5,
                    // 0), (5, 1) give parents (2, 0), (2, 1), (2, 0), (2, 1), and the insert below
                    // rejects the last two, which is why it alone does the counting.
                    if (parents.empty() || parents.back()->ti != ti || parents.back()->fi != fi) {
                        parents.push_back(std::make_shared<TelMetadatum>(ti, fi, tz, fz));
                    }
                }
                for (auto& parent : parents) {
                    if (plan->insert(parent).second) ++count;
                }
            }
            logger.debug("Level ({}, {}) should end up with {} tiles", tz, fz, count);
        }
    }
    // The existing tiles were needed as the seed for the parents, but must not be generated again.
    for (const auto& tile : existing) {
        if (plan->erase(tile) != 1) logger.warn("Tile {} not in to_generate!", tile->key_string());
    }
    return plan;
}

std::uint64_t pile_size(const PileBounds& bounds) {
    const std::int64_t timeSpan = bounds.tzMax - bounds.tzMin;
    const std::int64_t freqSpan = bounds.fzMax - bounds.fzMin;
    if (timeSpan < 0 || freqSpan < 0 || timeSpan > 30 || freqSpan > 30) {
        throw std::runtime_error(fmt::format("Pile bounds {} do not describe a pile", bounds.to_string()));
    }
    // Each zoom step down doubles the tiles, so a span s contributes 1 + 2 + ... + 2^s = 2^(s+1) -
    // 1. For tz 0..2 and fz 0..1 that is 7 * 3 = 21. Spans of at most 30 keep the product below
    // 2^62.
    return ((std::uint64_t{2} << timeSpan) - 1) * ((std::uint64_t{2} << freqSpan) - 1);
}

std::uint64_t choose_pile_zooms(PileBounds& bounds, const TelMetadatumSet& remaining, std::uint64_t maxTilesPerChunk,
                                spdlog::logger& logger) {
    if (remaining.empty()) throw std::runtime_error("No remaining tile to choose a pile for");
    if (maxTilesPerChunk < kMinTilesPerPile) {
        throw std::runtime_error(fmt::format("A pile of {} tiles cannot hold a parent and its two children",
                                             maxTilesPerChunk));
    }
    const TelMetadatum& first = **remaining.begin();
    if (first.tz == 0 && first.fz == 0) throw std::runtime_error("Level (0, 0) tiles cannot be generated");
    // Bottom: the level the first remaining tile is made from; every level before that
    // tile in (tz, fz) order is complete.
    const bool timeChildren = first.tz >= 1;
    bounds.tzMin = timeChildren ? first.tz - 1 : 0;
    bounds.fzMin = timeChildren ? first.fz : first.fz - 1;
    bounds.tzMax = bounds.tzMin;
    bounds.fzMax = bounds.fzMin;
    for (const auto& tile : remaining) {
        bounds.tzMax = std::max(bounds.tzMax, tile->tz);
        bounds.fzMax = std::max(bounds.fzMax, tile->fz);
    }
    // The pile must keep the first remaining tile's level so that it makes progress.
    const std::int64_t tzFloor = first.tz;
    const std::int64_t fzFloor = first.fz;
    std::uint64_t size = pile_size(bounds);
    // Lowers the axis with the wider span, frequency on a tie. With both zooms 0..3 and a budget
    // of 50, 225 tiles become 105 (fz 0..2), then 49 (tz 0..2). At both floors a pile has 3 tiles,
    // which the budget check above has already allowed for.
    while (size > maxTilesPerChunk) {
        const bool canLowerTime = bounds.tzMax > tzFloor;
        const bool canLowerFreq = bounds.fzMax > fzFloor;
        if (!canLowerTime && !canLowerFreq) throw std::runtime_error("Impossible condition");
        const bool lowerTime =
            canLowerTime && (!canLowerFreq || bounds.tzMax - bounds.tzMin > bounds.fzMax - bounds.fzMin);
        if (lowerTime) {
            --bounds.tzMax;
        } else {
            --bounds.fzMax;
        }
        size = pile_size(bounds);
    }
    logger.debug("Using time zoom {}-{} and freq zoom {}-{} to generate up to {} tiles", bounds.tzMin, bounds.tzMax,
                 bounds.fzMin, bounds.fzMax, size);
    return size;
}

std::shared_ptr<TelMetadatumSet> find_top_tiles(const PileBounds& bounds, const TelMetadatumSet& remaining,
                                                spdlog::logger& logger) {
    auto tops = std::make_shared<TelMetadatumSet>();
    auto it = remaining.lower_bound(std::make_shared<TelMetadatum>(kLowest, kLowest, bounds.tzMin, bounds.fzMin));
    std::size_t inTopLevel = 0;
    // Only tz can end the walk: tiles outside the fz range are skipped, because the next tz starts
    // again from low fz.
    for (; it != remaining.end() && (*it)->tz <= bounds.tzMax; ++it) {
        const TelMetadatum& tile = **it;
        if (tile.fz < bounds.fzMin || tile.fz > bounds.fzMax) continue;
        if (tile.tz == bounds.tzMax && tile.fz == bounds.fzMax) ++inTopLevel;
        // For a top level of (3, 1), a tile at level (1, 0) with ti 5 and fi 3 maps to ti 5 >> 2 =
        // 1 and fi 3 >> 1 = 1. Tiles sharing an ancestor collapse into one entry of the set.
        const std::int64_t ti = coarser_index(tile.ti, bounds.tzMax - tile.tz);
        const std::int64_t fi = coarser_index(tile.fi, bounds.fzMax - tile.fz);
        tops->insert(std::make_shared<TelMetadatum>(ti, fi, bounds.tzMax, bounds.fzMax));
    }
    logger.debug("Found {} tiles in top level", inTopLevel);
    if (tops->size() != inTopLevel) {
        logger.debug("{} top tiles in all, counting those above remaining tiles of lower levels", tops->size());
    }
    return tops;
}

}  // namespace telmora
