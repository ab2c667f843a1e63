#pragma once
// Zero-filled matrices whose pages the system maps only when they are first touched.
// A large batch that a run never writes (the complex bins when no IQ tiles are made)
// then costs neither time nor resident memory, while reading it still gives zeros.

#include <opencv2/core.hpp>

namespace telmora {

cv::Mat lazy_zeros(int rows, int cols, int type);

}  // namespace telmora
