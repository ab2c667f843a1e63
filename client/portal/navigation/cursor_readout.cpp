/*
 * Looks up what is drawn under a view position and formats it. The axes turn pixels into time and
 * frequency, the spectrum supplies power wherever the mask is nonzero, and NaN carries the absence
 * of a value through to the text. The per-pixel steps travel in the readout so that the formatting
 * can match its digits to the zoom.
 */
#include "client/portal/navigation/cursor_readout.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "client/portal/navigation/resolved_text.h"

namespace telmora {

namespace {

constexpr double kNoData = std::numeric_limits<double>::quiet_NaN();

// The pixel index under a position, or -1 outside [0, count).
int pixel_index(double position, int count) {
    // For a count of 100, position 99.7 gives 99, the exact far edge 100.0 also gives 99, and
    // 100.5 gives -1.
    if (!std::isfinite(position) || position < 0.0) return -1;
    const auto index = static_cast<int>(std::floor(position));
    if (index >= count) return position <= count ? count - 1 : -1;
    return index;
}

// Element access through at<T> relies on the caller for type and bounds, so both matrices are
// checked before either is read.
bool usable(const cv::Mat& spectrum, const cv::Mat& mask) {
    return !spectrum.empty() && spectrum.type() == CV_32FC1 && mask.size() == spectrum.size() &&
           mask.type() == CV_8UC1;
}

std::string power_text(double power) { return std::isfinite(power) ? fmt::format("{:.2f} dB", power) : "no data"; }

}  // namespace

// The axis values are filled in before the matrices are checked, so without a usable picture only
// the power is absent.
CursorReadout read_spec(const SpecAxes& axes, float x, float y, const cv::Mat& spectrum, const cv::Mat& mask) {
    CursorReadout readout;
    readout.view = CursorReadout::View::spec;
    readout.time = axes.time_at(x, y);
    readout.freq = axes.freq_at(x, y);
    readout.seconds_per_pixel = std::fabs(axes.time.per_pixel());
    readout.hz_per_pixel = std::fabs(axes.freq.per_pixel());
    readout.power = kNoData;
    if (!usable(spectrum, mask)) return readout;
    const int column = pixel_index(x, spectrum.cols);
    const int row = pixel_index(y, spectrum.rows);
    if (column >= 0 && row >= 0 && mask.at<std::uint8_t>(row, column) > 0) {
        readout.power = spectrum.at<float>(row, column);
    }
    return readout;
}

// Needs both axes: the PSD's turn the cursor into a frequency, and the spectrogram's find the row
// or column holding that frequency, which is then scanned for its maximum.
CursorReadout read_psd(const PsdAxes& axes, const SpecAxes& spec, float x, float y, const cv::Mat& spectrum,
                       const cv::Mat& mask) {
    CursorReadout readout;
    readout.view = CursorReadout::View::psd;
    readout.time = kNoData;
    readout.freq = axes.freq_at(x, y);
    readout.hz_per_pixel = std::fabs(axes.freq.per_pixel());
    readout.power = kNoData;
    if (!usable(spectrum, mask)) return readout;
    // The frequency runs along the spectrogram's columns when time runs down the rows.
    const bool along_columns = !spec.time_along_x;
    const int line = pixel_index(spec.freq.pixel(readout.freq), along_columns ? spectrum.cols : spectrum.rows);
    if (line < 0) return readout;
    const int count = along_columns ? spectrum.rows : spectrum.cols;
    for (int i = 0; i < count; ++i) {
        const int row = along_columns ? i : line;
        const int column = along_columns ? line : i;
        if (mask.at<std::uint8_t>(row, column) == 0) continue;
        const double power = spectrum.at<float>(row, column);
        // The first sample replaces the initial NaN, which no comparison could beat. Drawn samples
        // of -40, -32 and -35 dB give -32, and a NaN sample cannot displace a finite maximum.
        if (!std::isfinite(readout.power) || power > readout.power) readout.power = power;
    }
    return readout;
}

std::string readout_text(const CursorReadout& readout, double collection_start) {
    const std::string freq = format_hz(readout.freq, readout.hz_per_pixel);
    // A PSD readout has NaN for its time, so it must leave before the time formatting.
    if (readout.view == CursorReadout::View::psd) return fmt::format("{}   {}", freq, power_text(readout.power));
    return fmt::format("{} (+{})   {}   {}", format_utc_resolved(readout.time, readout.seconds_per_pixel),
                       format_seconds(readout.time - collection_start, readout.seconds_per_pixel), freq,
                       power_text(readout.power));
}

// Drift has a fixed four significant digits, while the spans follow the given pixel steps.
std::string measure_text(const MeasureBox& box, double seconds_per_pixel, double hz_per_pixel) {
    const double drift = box.drift();
    return fmt::format("dt {}   df {}   drift {}", format_seconds(box.dt(), seconds_per_pixel),
                       format_hz(box.df(), hz_per_pixel),
                       std::isfinite(drift) ? format_significant(drift, 4) + " Hz/s" : "-");
}

std::string diagonal_drift_text(const PortalBounds& box) {
    const double duration = box.time_max - box.time_min;
    // Written as a negated test so that a NaN duration also gives "-".
    if (!(duration > 0.0)) return "-";
    // A box of 100 Hz over 4 s has a magnitude of 25 Hz/s.
    return "\u00b1" + format_significant(std::fabs(box.freq_max - box.freq_min) / duration, 4) + " Hz/s";
}

}  // namespace telmora
