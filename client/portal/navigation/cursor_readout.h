#pragma once
// What the status line under the views says about the point under the cursor: over the
// spectrogram its time (UTC and seconds from the collection's start), frequency and the
// power drawn there; over the PSD the frequency and the PSD's power at it (the highest
// power at that frequency over the visible time). Digits follow the view's resolution.

#include <string>

#include <opencv2/core/mat.hpp>

#include "client/portal/navigation/measure_box.h"
#include "client/portal/navigation/view_axes.h"
#include "common/portal_bounds.h"

namespace telmora {

struct CursorReadout {
    enum class View { spec, psd };
    View view = View::spec;
    double time = 0.0;  // seconds since the Unix epoch (spectrogram only)
    double freq = 0.0;  // Hz
    double power = 0.0;  // dB; NaN where no data is drawn
    double seconds_per_pixel = 0.0;
    double hz_per_pixel = 0.0;
};

// At (x, y) pixels in the spectrogram view; `spectrum` and `mask` are the view's pixels
// (power in dB, opacity), as the display area holds them.
CursorReadout read_spec(const SpecAxes& axes, float x, float y, const cv::Mat& spectrum, const cv::Mat& mask);

// At (x, y) pixels in the PSD view; `spec` places the frequency in the spectrogram's pixels.
CursorReadout read_psd(const PsdAxes& axes, const SpecAxes& spec, float x, float y, const cv::Mat& spectrum,
                       const cv::Mat& mask);

// "2023-02-25 12:00:03.25 UTC (+3.25 s)   1 420 405 751 Hz   -12.34 dB"; over the PSD
// the frequency and power only. `collection_start` gives the seconds from the start.
std::string readout_text(const CursorReadout& readout, double collection_start);

// "dt 1.50 s   df 120.5 Hz   drift 80.33 Hz/s".
std::string measure_text(const MeasureBox& box, double seconds_per_pixel, double hz_per_pixel);

// The drift rate along a box's diagonal, whose sign a box cannot tell: "±80.33 Hz/s";
// "-" for a box without duration.
std::string diagonal_drift_text(const PortalBounds& box);

}  // namespace telmora
