#pragma once

#include <opencv2/core.hpp>

namespace telmora {

// Window kinds accepted by make_fft_window.
enum FftWindowKind : int {
    kWindowRectangular = 0,
    kWindowTriangular = 1,
    kWindowHamming = 2,
    kWindowHann = 3,
    kWindowBlackman = 4,
    kWindowBlackmanHarris = 5,
};

// rows x n matrix of CV_32FC2 whose every row holds the window weights in both
// channels, so it multiplies complex spectra element-wise. A periodic window
// divides by n, a symmetric one by n - 1. Throws "Unimplemented window" for an
// unknown kind.
cv::Mat make_fft_window(int n, int rows, int kind, bool symmetric);

}  // namespace telmora
