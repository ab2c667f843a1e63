/*
 * Rejects a collection record by throwing at the first value that breaks a limit, and returns
 * silently otherwise. Both public checks share check_record and differ in the smallest tile side
 * they allow; the IQ variant goes on to the front-end settings and their channels. The order
 * matters, because the grid must be known to be positive before ranges are divided by it.
 */
#include "client/portal/collection_record_check.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace telmora {

namespace {

constexpr std::int32_t kMinTileSide = 16;
constexpr std::int32_t kMaxTileSide = 4096;
constexpr std::int64_t kMaxZoom = 62;
// Tile indices of a value stay far inside 64 bits, also multiplied by a tile side.
constexpr double kMaxTileIndex = 1099511627776.0;  // 2^40
// Front-end setting and channel positions are stored in 8 bits.
constexpr std::size_t kMaxSettings = 256;

std::runtime_error invalid(const std::string& why) { return std::runtime_error("invalid collection record: " + why); }

bool finite_range(const Range& range) {
    // The strict comparison rejects empty and reversed ranges.
    return std::isfinite(range.min) && std::isfinite(range.max) && range.max > range.min;
}

// A finite, non-empty range within [lowest, highest].
void check_range(const Range& range, double lowest, double highest, const char* what) {
    if (!finite_range(range)) throw invalid(fmt::format("{} {}..{} is not a finite range", what, range.min, range.max));
    // The limits themselves are allowed, so a range from 0 to exactly the highest value passes.
    if (range.min < lowest || range.max > highest)
        throw invalid(fmt::format("{} {}..{} outside {}..{}", what, range.min, range.max, lowest, highest));
}

// The range's ends counted in tiles of `grid` stay small enough for index arithmetic.
void check_tile_count(const Range& range, double grid, const char* what) {
    // The end farther from zero gives the larger index. The grid must already be checked as
    // positive.
    const double most = std::max(std::fabs(range.min), std::fabs(range.max)) / grid;
    // Written as a negation so that NaN is rejected too. A time of 1e10 s on a 0.001 s grid gives
    // 1e13 tiles and fails, although the time itself is within its limit.
    if (!(most < kMaxTileIndex))
        throw invalid(fmt::format("{} {}..{} spans too many tiles of {}", what, range.min, range.max, grid));
}

// Every check but the tile size's lower limit, which differs between the two tile kinds.
void check_record(const TMCMetadata& record, std::int32_t min_tile_side) {
    const TileSize size = record.tileSize;
    if (size.width < min_tile_side || size.width > kMaxTileSide || size.height < min_tile_side ||
        size.height > kMaxTileSide)
        throw invalid(fmt::format("tile size {}x{} outside {}..{}", size.width, size.height, min_tile_side, kMaxTileSide));
    // Testing for finiteness as well matters because infinity would pass the sign test.
    if (!std::isfinite(record.gridSec) || record.gridSec <= 0.0 || !std::isfinite(record.gridHz) || record.gridHz <= 0.0)
        throw invalid(fmt::format("grid {} Hz x {} s is not positive", record.gridHz, record.gridSec));
    if (record.maxTimeZoom < 0 || record.maxTimeZoom > kMaxZoom || record.maxFreqZoom < 0 || record.maxFreqZoom > kMaxZoom)
        throw invalid(fmt::format("maximum zoom {} T x {} F outside 0..{}", record.maxTimeZoom, record.maxFreqZoom, kMaxZoom));
    // Power gets this check alone; time and frequency are also held to fixed limits below.
    if (!finite_range(record.bounds.time) || !finite_range(record.bounds.freq) || !finite_range(record.bounds.power))
        throw invalid("bounds are not finite ranges");
    check_range(record.bounds.time, 0.0, kLatestRecordTime, "time bounds");
    check_range(record.bounds.freq, 0.0, kHighestRecordFrequency, "frequency bounds");
    // Safe to divide here only because the grid test above has already thrown for zero.
    check_tile_count(record.bounds.time, record.gridSec, "time bounds");
    check_tile_count(record.bounds.freq, record.gridHz, "frequency bounds");
}

}  // namespace

void check_collection_record(const TMCMetadata& record) { check_record(record, kMinTileSide); }

void check_iq_collection_record(const TMCMetadata& record) {
    // IQ tiles hold raw samples and may be as small as one sample.
    check_record(record, 1);
    // Checked before the loop, so an oversized list costs no per-entry work.
    if (record.frontEndSettings.size() > kMaxSettings)
        throw invalid(fmt::format("{} front-end settings, more than {}", record.frontEndSettings.size(), kMaxSettings));
    for (std::size_t fes = 0; fes < record.frontEndSettings.size(); ++fes) {
        const FrontEndSetting& setting = record.frontEndSettings[fes];
        const std::string name = fmt::format("front-end setting {}", fes);
        // The index is part of the name, so the message tells which setting failed.
        check_range(setting.timeSec, 0.0, kLatestRecordTime, (name + " time").c_str());
        check_range(setting.freqHz, 0.0, kHighestRecordFrequency, (name + " frequency").c_str());
        // Relies on check_record having accepted gridSec.
        check_tile_count(setting.timeSec, record.gridSec, (name + " time").c_str());
        // Channels are limited per setting, not in total.
        if (setting.channelsHz.size() > kMaxSettings)
            throw invalid(fmt::format("{} has {} channels, more than {}", name, setting.channelsHz.size(), kMaxSettings));
        for (std::size_t ci = 0; ci < setting.channelsHz.size(); ++ci) {
            const std::string channel = fmt::format("{} channel {}", name, ci);
            check_range(setting.channelsHz[ci], 0.0, kHighestRecordFrequency, channel.c_str());
            check_tile_count(setting.channelsHz[ci], record.gridHz, channel.c_str());
        }
    }
}

}  // namespace telmora
