/*
 * Turns channels of samples into a power image: each row of samples is Fourier transformed, the
 * spectra are combined into one real value per bin, and the result is compressed to decibels and
 * reordered by frequency. Sizes are checked before power is written, and row_spectra relies on
 * those checks.
 */
#include "client/frontend/iq_proc_sinks/stokes_spectrum.h"

#include <cmath>
#include <complex>

namespace telmora {
namespace {

// Row-wise transforms of one channel as an R x F complex matrix.
cv::Mat row_spectra(const IQSamples& channel, int rows, int points) {
    // Wraps the channel's memory without copying, so the channel must hold at least rows * points
    // samples. The transform writes to a separate matrix and leaves the input unchanged.
    cv::Mat samples(rows, points, CV_32FC2, const_cast<std::complex<float>*>(channel.data()));
    cv::Mat spectra;
    cv::dft(samples, spectra, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
    return spectra;
}

}  // namespace

bool stokes_power(const std::vector<IQSamples>& channels, int fft_order, std::int64_t stokes_index, cv::Mat& power) {
    if (channels.empty()) return false;
    const int points = 1 << fft_order;
    // The first channel sets the row count: 5000 samples at order 10 give 4 rows of 1024, with 904
    // left over.
    const int rows = static_cast<int>(channels[0].size() / static_cast<std::size_t>(points));
    if (rows < 3) return false;
    for (const auto& channel : channels) {
        if (channel.size() < static_cast<std::size_t>(rows) * static_cast<std::size_t>(points)) return false;
    }

    power = cv::Mat::zeros(rows, points, CV_32FC1);
    if (channels.size() == 2) {
        const cv::Mat x = row_spectra(channels[0], rows, points);
        const cv::Mat y = row_spectra(channels[1], rows, points);
        for (int r = 0; r < rows; ++r) {
            const auto* xr = x.ptr<std::complex<float>>(r);
            const auto* yr = y.ptr<std::complex<float>>(r);
            auto* out = power.ptr<float>(r);
            for (int c = 0; c < points; ++c) {
                switch (stokes_index) {
                    case 1: out[c] = std::norm(xr[c]) - std::norm(yr[c]); break;
                    case 2: out[c] = 2.0f * (xr[c] * std::conj(yr[c])).real(); break;
                    case 3: out[c] = -2.0f * (xr[c] * std::conj(yr[c])).imag(); break;
                    // Index 0 and any unknown index give total intensity.
                    default: out[c] = std::norm(xr[c]) + std::norm(yr[c]); break;
                }
            }
        }
    } else {
        for (const auto& channel : channels) {
            const cv::Mat x = row_spectra(channel, rows, points);
            for (int r = 0; r < rows; ++r) {
                const auto* xr = x.ptr<std::complex<float>>(r);
                auto* out = power.ptr<float>(r);
                for (int c = 0; c < points; ++c) out[c] += std::norm(xr[c]);
            }
        }
    }

    // Signed decibels keep zero at zero and the sign of Q, U and V.
    const float scale = static_cast<float>(10.0 / std::log(10.0));
    power.forEach<float>([scale](float& value, const int*) {
        const float sign = value > 0.0f ? 1.0f : -1.0f;
        // Adding 1 keeps the logarithm from going negative, so the sign is free to carry the
        // polarity: 99 becomes 20 and -99 becomes -20.
        value = sign * scale * std::log(std::abs(value) + 1.0f);
    });

    // Lowest frequency first: swap the two halves of the columns.
    const int half = points / 2;
    // A separate target is needed, since copying in place would overwrite one half before it was
    // moved. With 8 columns the order becomes 4 to 7, then 0 to 3, putting zero frequency in
    // column 4.
    cv::Mat shifted(power.size(), power.type());
    power.colRange(half, points).copyTo(shifted.colRange(0, points - half));
    power.colRange(0, half).copyTo(shifted.colRange(points - half, points));
    power = shifted;
    return true;
}

}  // namespace telmora
