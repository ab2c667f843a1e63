#include "common/storage/tile_index_limits.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace telmora {

namespace {

// Tile indices far beyond any real grid, yet exact in a double and safe to shift.
constexpr double kIndexLimit = 9.0e15;
constexpr std::int64_t kMaxShift = 62;

// The rounding allowed on an extent's edge, relative to the numbers it is computed from:
// as much as the stage allows on its own edge tests.
constexpr double kEdgeRounding = 16.0 * std::numeric_limits<double>::epsilon();

// The tiles of `grid` units that meet [low, high): from the tile holding `low` to the last
// one that starts before `high`. The stage opens a tile only where its spectra reach into
// it, and they never reach past the extent, so a tile that merely starts where the extent
// ends is never written. The stage computes its edges from the raw headers by other sums
// than the record's extent, though (a channel's centre less half the sample rate against
// the band's centre less half its width): an edge on a tile boundary can land a rounding
// past it and open the tile there, empty. So each end is widened by the rounding of
// numbers of `magnitude`, the largest absolute value its edges come from. Indices start
// at 0, where the grid starts.
std::optional<TileIndexSpan> grid_span(double low, double high, double grid, double magnitude) {
    if (!std::isfinite(grid) || grid <= 0.0 || !std::isfinite(low) || !std::isfinite(high) || high < low) {
        return std::nullopt;
    }
    const double rounding = kEdgeRounding * std::fabs(magnitude);
    const double first = std::floor((low - rounding) / grid);
    const double last = std::ceil((high + rounding) / grid) - 1.0;
    if (!(std::fabs(first) < kIndexLimit) || !(std::fabs(last) < kIndexLimit)) return std::nullopt;
    TileIndexSpan span;
    span.from = std::max<std::int64_t>(0, static_cast<std::int64_t>(first));
    span.to = std::max<std::int64_t>(span.from, static_cast<std::int64_t>(last));
    return span;
}

double magnitude(const Range& range) { return std::max(std::fabs(range.min), std::fabs(range.max)); }

std::string span_text(const TileIndexSpan& span) { return fmt::format("{}..{}", span.from, span.to); }

// Empty when `index` lies in the axis's span at `zoom`.
template <typename Axis>
std::string index_outside(const Axis& axis, const char* what, std::int64_t index, std::int64_t zoom) {
    if (!axis.span) return fmt::format("{} {}, but {} places no tile", what, index, axis.extent);
    const TileIndexSpan span = axis.span->zoomed_out(zoom);
    if (span.contains(index)) return {};
    return fmt::format("{} {} outside {}", what, index, span_text(span));
}

}  // namespace

TileIndexSpan TileIndexSpan::zoomed_out(std::int64_t zoom) const {
    const std::int64_t shift = std::clamp<std::int64_t>(zoom, 0, kMaxShift);
    return {from >> shift, to >> shift};
}

TileIndexLimits::TileIndexLimits(const TMCMetadata& record)
    : max_time_zoom_(record.maxTimeZoom), max_freq_zoom_(record.maxFreqZoom) {
    const Range& time = record.bounds.time;
    const Range& freq = record.bounds.freq;
    time0_ = {grid_span(time.min, time.max, record.gridSec, magnitude(time)),
              fmt::format("the time extent {}..{} s on a grid of {} s", time.min, time.max, record.gridSec)};
    freq0_ = {grid_span(freq.min, freq.max, record.gridHz, magnitude(freq)),
              fmt::format("the frequency extent {}..{} Hz on a grid of {} Hz", freq.min, freq.max, record.gridHz)};
    const double duration = time.max - time.min;
    iq_time_ = {grid_span(0.0, duration, record.gridSec, magnitude(time)),
                fmt::format("the time span {} s on a grid of {} s", duration, record.gridSec)};
    for (const FrontEndSetting& setting : record.frontEndSettings) {
        std::vector<Axis> channels;
        for (const Range& band : setting.channelsHz) {
            const double width = band.max - band.min;
            channels.push_back({grid_span(0.0, width, record.gridHz, magnitude(band)),
                                fmt::format("the channel width {} Hz on a grid of {} Hz", width, record.gridHz)});
        }
        iq_channels_.push_back(std::move(channels));
    }
}

std::string TileIndexLimits::outside(const TelMetadatum& entry) const {
    if (entry.tz < 0 || entry.tz > max_time_zoom_)
        return fmt::format("time zoom {} outside 0..{}", entry.tz, max_time_zoom_);
    if (entry.fz < 0 || entry.fz > max_freq_zoom_)
        return fmt::format("frequency zoom {} outside 0..{}", entry.fz, max_freq_zoom_);
    if (auto why = index_outside(time0_, "time index", entry.ti, entry.tz); !why.empty()) return why;
    return index_outside(freq0_, "frequency index", entry.fi, entry.fz);
}

std::string TileIndexLimits::outside(const IQMetadatum& entry) const {
    const auto settings = static_cast<std::int64_t>(iq_channels_.size());
    if (entry.fes < 0 || entry.fes >= settings)
        return fmt::format("front-end setting {} outside 0..{}", entry.fes, settings - 1);
    const auto& channels = iq_channels_[static_cast<std::size_t>(entry.fes)];
    const auto channel_count = static_cast<std::int64_t>(channels.size());
    if (entry.ci < 0 || entry.ci >= channel_count)
        return fmt::format("channel {} outside 0..{} of front-end setting {}", entry.ci, channel_count - 1, entry.fes);
    if (auto why = index_outside(iq_time_, "time index", entry.ti, 0); !why.empty()) return why;
    return index_outside(channels[static_cast<std::size_t>(entry.ci)], "frequency index", entry.fi, 0);
}

}  // namespace telmora
