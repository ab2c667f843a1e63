/*
 * Moves a requested view into a collection's bounds and works out the zoom level and tile budget
 * for showing it. adjust_bounds first repairs each axis with sane_range, then shifts it with
 * fit_axis or fit_power. choose_zoom and max_plane_tiles derive the same tile count per axis from
 * display and tile pixels, so a change to one rounding must be made in both.
 */
#include "client/portal/view_fitting.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace telmora {
namespace {

constexpr double kMinPowerSpanDb = 1.0;

// Finite, ordered and at least `min_span` wide; non-finite ends take the fallback.
std::pair<double, double> sane_range(double a, double b, Range fallback, double min_span) {
    // One non-finite end discards both, and the fallback is returned without being ordered or
    // widened.
    if (!std::isfinite(a) || !std::isfinite(b)) return {fallback.min, fallback.max};
    if (a > b) std::swap(a, b);
    if (b - a < min_span) {
        // Halving before adding keeps the sum of two huge ends from overflowing. With min_span 1,
        // 10..10.4 becomes 9.7..10.7.
        const double middle = a / 2.0 + b / 2.0;
        a = middle - min_span / 2.0;
        b = middle + min_span / 2.0;
    }
    return {a, b};
}

// Needs a <= b. Past the first test the view is no wider than the collection, so moving one end to
// the edge cannot push the other out: -10..20 in 0..100 becomes 0..30.
void fit_axis(double& a, double& b, Range collection) {
    if (b - a > collection.max - collection.min) {
        a = collection.min;
        b = collection.max;
    } else if (a < collection.min) {
        b += collection.min - a;
        a = collection.min;
    } else if (b > collection.max) {
        a -= b - collection.max;
        b = collection.max;
    }
}

// For power -100..0, t is 10: a view of -150..-110 moves up to -130..-90, while the narrower
// -103..-98 moves to -100..-95.
void fit_power(double& a, double& b, Range power) {
    const double low = power.min;
    const double high = power.max;
    const double t = 0.1 * (high - low);
    if (b < low + t) {
        if (b - a >= t) {
            a += low + t - b;
            b = low + t;
        } else if (a < low) {
            b += low - a;
            a = low;
        }
    } else if (a > high - t) {
        if (b - a >= t) {
            b -= a - (high - t);
            a = high - t;
        } else if (b > high) {
            a -= b - high;
            b = high;
        }
    }
}

// Turns NaN, infinite and negative record values into 0, so they cannot decide the std::max in the
// callers.
double positive_or_zero(double value) { return std::isfinite(value) && value > 0.0 ? value : 0.0; }

}  // namespace

double smallest_time_span(const TMCMetadata& record) {
    const double time_pixel = record.tileSize.height > 0 ? record.gridSec / record.tileSize.height : 0.0;
    return std::max(positive_or_zero(record.uiTimeSpanSec.min), positive_or_zero(time_pixel));
}

double smallest_freq_span(const TMCMetadata& record) {
    const double freq_pixel = record.tileSize.width > 0 ? record.gridHz / record.tileSize.width : 0.0;
    return std::max(positive_or_zero(record.uiFreqSpanHz.min), positive_or_zero(freq_pixel));
}

PortalBounds adjust_bounds(const PortalBounds& request, const TMCMetadata& record) {
    const double min_time_span = smallest_time_span(record);
    const double min_freq_span = smallest_freq_span(record);

    auto [t0, t1] = sane_range(request.time_min, request.time_max, record.bounds.time, min_time_span);
    auto [f0, f1] = sane_range(request.freq_min, request.freq_max, record.bounds.freq, min_freq_span);
    auto [p0, p1] = sane_range(request.power_min, request.power_max, record.bounds.power, kMinPowerSpanDb);
    // Fitting comes after the repair because it relies on ordered ends, and because widening may
    // have pushed a range over the edge.
    fit_axis(t0, t1, record.bounds.time);
    fit_axis(f0, f1, record.bounds.freq);
    fit_power(p0, p1, record.bounds.power);
    return PortalBounds(t0, t1, f0, f1, p0, p1);
}

std::int64_t max_plane_tiles(std::int64_t time_pixels, std::int64_t tile_height, std::int64_t freq_pixels,
                             std::int64_t tile_width) {
    // 1000 pixels on 256-pixel tiles give n = 4 and 10 tiles along the axis.
    const auto along = [](std::int64_t display_pixels, std::int64_t tile_pixels) {
        std::int64_t n = 1;
        if (tile_pixels > 0) n = std::max<std::int64_t>(1, (display_pixels + tile_pixels - 1) / tile_pixels);
        return 2 * n + 2;
    };
    constexpr std::int64_t kFewest = 64;
    return std::max(kFewest, along(time_pixels, tile_height) * along(freq_pixels, tile_width));
}

int choose_zoom(double min, double max, double grid, std::int64_t display_pixels, std::int64_t tile_pixels,
                std::int64_t min_zoom, std::int64_t max_zoom) {
    std::int64_t n = 1;
    if (tile_pixels > 0) n = std::max<std::int64_t>(1, (display_pixels + tile_pixels - 1) / tile_pixels);
    // A span of 1000 with n = 4 and grid 10 gives log2(25) = 4.64, so zoom 5. A zero span gives
    // minus infinity, which the next line raises to min_zoom.
    double zoom = std::round(std::log2((max - min) / static_cast<double>(n) / grid));
    zoom = std::max(zoom, static_cast<double>(min_zoom));
    zoom = std::min(zoom, static_cast<double>(max_zoom));
    // NaN passes through both limits unchanged, and the negated test catches it where plain
    // out-of-range comparisons would not.
    if (!(zoom >= 0.0 && zoom <= 62.0)) throw std::runtime_error("Zoom out of range");
    return static_cast<int>(zoom);
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace telmora
