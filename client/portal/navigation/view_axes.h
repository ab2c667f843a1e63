#pragma once
// How the pixels of a view map to collection values, by the view's time direction:
// the spectrogram shows time against frequency, the PSD frequency against power.
// Every mapping is linear; position 0 of an axis shows `at_zero` and position
// `length` shows `at_length`, so a descending axis has at_length < at_zero.

#include <cstdint>

#include "common/portal_bounds.h"

namespace telmora {

struct AxisMap {
    double at_zero = 0.0;
    double at_length = 0.0;
    float length = 1.0f;

    double value(double pixel) const { return at_zero + pixel / static_cast<double>(length) * (at_length - at_zero); }
    double pixel(double value) const {
        return (value - at_zero) / (at_length - at_zero) * static_cast<double>(length);
    }
    // Signed change of value per pixel.
    double per_pixel() const { return (at_length - at_zero) / static_cast<double>(length); }
};

// The spectrogram view: time along y when vertical, else along x.
struct SpecAxes {
    AxisMap time;
    AxisMap freq;
    bool time_along_x = false;

    double time_at(float x, float y) const { return time.value(time_along_x ? x : y); }
    double freq_at(float x, float y) const { return freq.value(time_along_x ? y : x); }
};

// The PSD view: frequency on the spectrogram's frequency axis, power on the other,
// its maximum at the top (vertical) or at the right (horizontal).
struct PsdAxes {
    AxisMap freq;
    AxisMap power;
    bool freq_along_x = true;

    double freq_at(float x, float y) const { return freq.value(freq_along_x ? x : y); }
    double power_at(float x, float y) const { return power.value(freq_along_x ? y : x); }
};

SpecAxes spec_axes(std::int32_t direction, const PortalBounds& view, float width, float height);
PsdAxes psd_axes(std::int32_t direction, const PortalBounds& view, float width, float height);

}  // namespace telmora
