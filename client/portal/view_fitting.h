#pragma once
// Fitting a requested view into a collection, and the zoom level that shows a span
// with about one tile pixel per display pixel.

#include <cstdint>

#include "common/portal_bounds.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

// The request moved into the collection. Time and frequency: a range wider than the
// collection becomes the collection's, otherwise it is shifted inside, keeping its
// width. Power is shifted until it overlaps the collection's power range by 10 % of
// that range (or, when narrower, lies inside it). A range is never narrowed: a
// reversed range is swapped, a non-finite one replaced by the collection's, and one
// narrower than the record's smallest view span (and one level-0 pixel; power 1 dB)
// is widened about its middle first.
PortalBounds adjust_bounds(const PortalBounds& request, const TMCMetadata& record);

// The narrowest view along time and along frequency: the record's smallest view span,
// and at least one level-0 pixel.
double smallest_time_span(const TMCMetadata& record);
double smallest_freq_span(const TMCMetadata& record);

// The most tiles a plane for a display of these pixels may hold: per axis the n =
// ceil(display / tile) that choose_zoom aims at, times two for its rounding, plus the two
// tiles the view's edges cut; never fewer than 64 tiles, for collections of few levels.
// A view that spans more tiles even at the coarsest levels a collection has is not
// assembled: its plane would grow with the record, not with the display.
std::int64_t max_plane_tiles(std::int64_t time_pixels, std::int64_t tile_height, std::int64_t freq_pixels,
                             std::int64_t tile_width);

// Zoom level for [min, max] on `display_pixels` with tiles of `tile_pixels` and a
// zoom-0 tile span `grid`: log2(span / n / grid) rounded, with n = ceil(display /
// tile) >= 1, limited to [min_zoom, max_zoom]. Throws std::runtime_error "Zoom out of
// range" for a result outside 0..62.
int choose_zoom(double min, double max, double grid, std::int64_t display_pixels, std::int64_t tile_pixels,
                std::int64_t min_zoom, std::int64_t max_zoom);

// Wall-clock milliseconds since 1970-01-01 UTC.
std::int64_t now_ms();

}  // namespace telmora
