/*
 * Inverts the 2x2 linear part through its determinant, then derives the translation that cancels
 * the forward one.
 */
#include "common/affine_inverse.h"

namespace telmora {

std::array<double, 6> warp_inverse_map(const cv::Mat& forward) {
    const double* a = forward.ptr<double>(0);
    const double* b = forward.ptr<double>(1);
    std::array<double, 6> m{a[0], a[1], a[2], b[0], b[1], b[2]};
    double d = m[0] * m[4] - m[1] * m[3];
    d = d != 0 ? 1. / d : 0;
    const double a11 = m[4] * d;
    const double a22 = m[0] * d;
    m[0] = a11;
    m[1] *= -d;
    m[3] *= -d;
    m[4] = a22;
    // Uses the inverted linear part: scale 2 and shift 6 give -0.5 * 6 = -3.
    const double b1 = -m[0] * m[2] - m[1] * m[5];
    const double b2 = -m[3] * m[2] - m[4] * m[5];
    m[2] = b1;
    m[5] = b2;
    return m;
}

}  // namespace telmora
