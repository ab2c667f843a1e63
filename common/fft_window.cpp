/*
 * Builds a matrix of window weights for multiplying complex spectra. The weights are computed for
 * the first row only and then copied to the others, so extra rows cost no further cosines.
 */
#include "common/fft_window.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace telmora {

namespace {

// Cosines are evaluated in double precision, then combined in single precision.
float cosine_term(int multiple, int i, double d) {
    return static_cast<float>(std::cos(multiple * std::numbers::pi * i / d));
}

// With Hann and d = 4, samples 0 to 4 weigh 0, 0.5, 1, 0.5, 0. A periodic window of 4 samples
// stops before the last 0; a symmetric one of 5 includes it.
float weight(int kind, int i, double d) {
    switch (kind) {
        case kWindowTriangular: {
            // q is the distance from the middle as a share of d: for d = 4 and i = 1 it is 0.25,
            // so the weight is 0.5.
            const float q = static_cast<float>(std::abs((d / 2.0 - i) / d));
            return 1.0f - 2.0f * q;
        }
        case kWindowHamming:
            return 0.53836f - 0.46164f * cosine_term(2, i, d);
        case kWindowHann:
            return 0.5f - 0.5f * cosine_term(2, i, d);
        case kWindowBlackman:
            return 0.42f - 0.5f * cosine_term(2, i, d) + 0.08f * cosine_term(4, i, d);
        case kWindowBlackmanHarris:
            return 0.35875f - 0.48829f * cosine_term(2, i, d) + 0.14128f * cosine_term(4, i, d) -
                   0.01168f * cosine_term(6, i, d);
        default:
            throw std::runtime_error("Unimplemented window");
    }
}

}  // namespace

cv::Mat make_fft_window(int n, int rows, int kind, bool symmetric) {
    // Checked before the size, so an unknown kind throws even where the result would be empty.
    if (kind < kWindowRectangular || kind > kWindowBlackmanHarris) throw std::runtime_error("Unimplemented window");
    cv::Mat window(std::max(rows, 0), std::max(n, 0), CV_32FC2);
    if (window.empty()) return window;
    if (kind == kWindowRectangular) {
        window.setTo(cv::Scalar(1.0, 1.0));
        return window;
    }
    // A symmetric window of one sample has no width to divide by: it is a single 1.
    const double d = symmetric ? n - 1.0 : static_cast<double>(n);
    auto* first_row = window.ptr<cv::Vec2f>(0);
    for (int i = 0; i < n; ++i) {
        const float w = d > 0.0 ? weight(kind, i, d) : 1.0f;
        first_row[i] = cv::Vec2f(w, w);
    }
    for (int r = 1; r < rows; ++r) window.row(0).copyTo(window.row(r));
    return window;
}

}  // namespace telmora
