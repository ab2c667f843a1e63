/*
 * Turns a display area's spectrum into the coloured spectrogram and PSD pictures. A redraw clamps
 * the spectrum to the power range and draws the PSD band as levels; a recolour maps spectrogram
 * and PSD levels through the colour table. The intermediate results are kept in PortalImages, so a
 * new colour map alone needs no new clamping. Profiles have to be computed before the plot that
 * draws them, and the area's mutex is held while its matrices and flags are used.
 */
#include "client/portal/display_render.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "client/portal/psd_range.h"

namespace telmora {
namespace {

// The power range in use; a range without width would divide by zero.
std::pair<double, double> power_range(const PortalBounds& bounds) {
    const double low = bounds.power_min;
    // Equal or reversed limits are replaced by a range 1 wide, so -50..-50 is treated as -50..-49.
    const double high = bounds.power_max > low ? bounds.power_max : low + 1.0;
    return {low, high};
}

// Pixel position along the power axis, limited so that it converts to an int.
int power_position(double value, double low, double high, double length, bool from_top) {
    double fraction = (value - low) / (high - low);
    if (!std::isfinite(fraction)) fraction = 0.0;
    // Values outside the range may land up to four axis lengths away, and the polygon fill clips
    // them at the picture's edge.
    fraction = std::clamp(fraction, -4.0, 4.0);
    // For -60 in -100..-20 and a length of 199, the fraction is 0.5 and the position 99.
    const double position = from_top ? length - fraction * length : fraction * length;
    return static_cast<int>(position);
}

void compose_spectrogram(const DisplayArea& area, PortalImages& images) {
    // Colours left from another view size cannot be merged with the current mask, so the picture
    // is dropped instead.
    if (images.spectrogram_colours.empty() || images.spectrogram_colours.size() != area.mask.size()) {
        images.spectrogram_picture.release();
        return;
    }
    cv::split(images.spectrogram_colours, images.spectrogram_channels.data());
    // The mask becomes the fourth channel, opacity. This assignment shares its pixels; the merge
    // then copies them.
    images.spectrogram_channels[3] = area.mask;
    cv::merge(images.spectrogram_channels, images.spectrogram_picture);
}

// The PSD of the unclamped data over its own power range, with its band coloured as the
// spectrogram colours those powers.
void draw_own_range_psd(const DisplayArea& area, PortalImages& images, double pmin, double pmax) {
    // Reads the area's matrices, so the caller must hold its mutex.
    const bool vertical = TimeDirection::is_vertical(images.time_direction);
    data_profiles(area.spectrum, area.mask, vertical, images.psd_first_profile, images.psd_second_profile);
    const PowerRange psd =
        fit_psd_range(images.psd_first_profile, images.psd_second_profile).value_or(PowerRange{pmin, pmax});
    // Stored so that the axis limits match the plot; render_display_area keeps them over calls
    // without a redraw.
    images.psd_bounds.power_min = psd.low;
    images.psd_bounds.power_max = psd.high;
    // The ramp's positions now stand for powers of the PSD's own range, so its levels are remapped
    // to those the colour range gives the same powers.
    cv::LUT(area.gradient, psd_colour_levels(psd, PowerRange{pmin, pmax}), images.psd_gradient);
    draw_psd_plot(images.psd_gradient, images, psd.low, psd.high);
}

}  // namespace

// A redraw without a recolour leaves the old colours in place, so new content or a new power range
// needs both flags set.
void render_display_area(const std::shared_ptr<DisplayArea>& area, const cv::Mat& colour_lut, PortalImages& images) {
    images.bounds = area->bounds;
    images.time_direction = area->time_direction;
    const auto [pmin, pmax] = power_range(area->bounds);
    {
        std::lock_guard lock(area->mutex);
        // The PSD's own power range lasts until the next redraw; everything else is the area's.
        const double psd_min = images.psd_bounds.power_min;
        // Saved before the assignment below overwrites both limits.
        const double psd_max = images.psd_bounds.power_max;
        images.psd_bounds = images.bounds;
        if (!area->psd_follows_colour_range) {
            images.psd_bounds.power_min = psd_min;
            images.psd_bounds.power_max = psd_max;
        }
        if (area->redraw && !area->spectrum.empty()) {
            // Cuts everything above pmax down to pmax; the next steps raise everything below pmin
            // to pmin.
            cv::threshold(area->spectrum, images.clamped_spectrum, pmax, 0.0, cv::THRESH_TRUNC);
            cv::threshold(images.clamped_spectrum, images.floor_mask_float, pmin, 255.0, cv::THRESH_BINARY_INV);
            // setTo needs an 8-bit mask, while thresholding a float matrix yields floats.
            images.floor_mask_float.convertTo(images.floor_mask, CV_8U, 1.0, 0.0);
            images.clamped_spectrum.setTo(cv::Scalar(pmin), images.floor_mask);
            // The PSD's own range needs a mask that matches the spectrum and a ramp to remap;
            // without them the plot uses the colour range.
            if (area->psd_follows_colour_range || area->mask.size() != area->spectrum.size() ||
                area->gradient.empty()) {
                compute_psd(images.clamped_spectrum, images, kPsdMaximum, 0.0);
                draw_psd_plot(area->gradient, images);
                images.psd_bounds.power_min = images.bounds.power_min;
                images.psd_bounds.power_max = images.bounds.power_max;
            } else {
                draw_own_range_psd(*area, images, pmin, pmax);
            }
        }
        if (area->recolour && !images.clamped_spectrum.empty()) {
            // Maps pmin to 0 and pmax to 255: for -100..-20 the scale is 3.1875 and the offset
            // 318.75.
            const auto scale = static_cast<float>(255.0 / (pmax - pmin));
            const auto offset = static_cast<float>(-pmin * static_cast<double>(scale));
            images.clamped_spectrum.convertTo(images.spectrogram_levels, CV_8U, scale, offset);
            cv::applyColorMap(images.spectrogram_levels, images.spectrogram_colours, colour_lut);
            if (!images.psd_levels.empty()) cv::applyColorMap(images.psd_levels, images.psd_colours, colour_lut);
        }
        // Cleared with the lock still held, so a request made under the same lock is either served
        // here or kept for the next call.
        area->recolour = false;
        area->redraw = false;
        compose_spectrogram(*area, images);
        images.finish_psd_image();
    }
    // The merged picture shares no pixels with the area, so this copy does not need the lock.
    images.spectrogram_picture.copyTo(images.spectrogram_output);
    images.psd_picture.copyTo(images.psd_output);
}

// Reduces the clamped spectrum to two 1 x n float rows along frequency: the minimum over time and,
// depending on the mode, one time slice or the maximum. Needs images.time_direction to be set; an
// empty input releases both profiles.
void compute_psd(const cv::Mat& clamped, PortalImages& images, int mode, double time_fraction) {
    if (clamped.empty()) {
        images.psd_first_profile.release();
        images.psd_second_profile.release();
        return;
    }
    const bool vertical = TimeDirection::is_vertical(images.time_direction);
    const bool ascending = TimeDirection::is_time_ascending(images.time_direction);
    const int time_dim = vertical ? 0 : 1;  // reduce over rows (to one row) or over columns
    cv::reduce(clamped, images.psd_first_profile, time_dim, cv::REDUCE_MIN);

    const int n = vertical ? clamped.rows : clamped.cols;
    auto slice = [&](int k) {
        // Slice 0 is the earliest time, which is the last row or column when time descends.
        const int index = ascending ? k : n - 1 - k;
        return vertical ? clamped.row(index) : clamped.col(index);
    };
    if (mode == kPsdFirstSlice) {
        slice(0).copyTo(images.psd_second_profile);
    } else if (mode == kPsdSliceAtFraction) {
        double position = static_cast<double>(n) * time_fraction;
        if (!std::isfinite(position)) position = 0.0;
        // A fraction of 1 would give n, one past the end. With n = 100, 0.25 selects slice 25, or
        // index 74 when time descends.
        const int k = static_cast<int>(std::clamp(position, 0.0, static_cast<double>(n - 1)));
        slice(k).copyTo(images.psd_second_profile);
    } else {
        cv::reduce(clamped, images.psd_second_profile, time_dim, cv::REDUCE_MAX);
    }
    if (!vertical) {
        // Reducing over columns leaves a column, and draw_psd_plot reads profiles as rows.
        images.psd_first_profile = images.psd_first_profile.t();
        images.psd_second_profile = images.psd_second_profile.t();
    }
}

void draw_psd_plot(const cv::Mat& gradient, PortalImages& images) {
    // Uses the limits in images.bounds, which must be set beforehand.
    draw_psd_plot(gradient, images, images.bounds.power_min, images.bounds.power_max);
}

void draw_psd_plot(const cv::Mat& gradient, PortalImages& images, double power_min, double power_max) {
    // Reused from frame to frame: allocating them anew costs page faults on every redraw.
    images.psd_band_mask.create(gradient.size(), CV_8UC1);
    images.psd_band_mask.setTo(cv::Scalar(0));
    images.psd_levels.create(gradient.size(), CV_8UC1);
    images.psd_levels.setTo(cv::Scalar(0));
    images.band_polygon.clear();
    const int n = images.psd_first_profile.cols;
    // The levels were zeroed above, so leaving here shows an empty plot rather than the previous
    // one.
    if (gradient.empty() || n == 0 || images.psd_second_profile.cols != n) return;

    const bool vertical = TimeDirection::is_vertical(images.time_direction);
    PortalBounds range;
    range.power_min = power_min;
    range.power_max = power_max;
    const auto [pmin, pmax] = power_range(range);
    // One less than the axis length, so the limits fall on the first and last pixel.
    const double g = (vertical ? gradient.rows : gradient.cols) - 1;
    const double frequency_length = vertical ? gradient.cols : gradient.rows;
    images.band_polygon.resize(2 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Three values over 300 pixels start at 0, 100 and 200.
        const int f = static_cast<int>(frequency_length / n * i);
        const int a = power_position(images.psd_first_profile.at<float>(0, i), pmin, pmax, g, vertical);
        const int b = power_position(images.psd_second_profile.at<float>(0, i), pmin, pmax, g, vertical);
        images.band_polygon[i] = vertical ? cv::Point(f, a) : cv::Point(a, f);
        // The second profile is stored backwards, so the outline runs out along one curve and back
        // along the other. For n = 3 it fills 5, 4 and 3.
        images.band_polygon[2 * n - 1 - i] = vertical ? cv::Point(f, b) : cv::Point(b, f);
    }
    const cv::Point* points = images.band_polygon.data();
    const int count = static_cast<int>(images.band_polygon.size());
    cv::fillPoly(images.psd_band_mask, &points, &count, 1, cv::Scalar(1), cv::LINE_8, 0);
    // Only the band takes the ramp's levels; the rest stays 0.
    gradient.copyTo(images.psd_levels, images.psd_band_mask);
}

}  // namespace telmora
