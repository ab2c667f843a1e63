#pragma once
// Colour lookup tables of the colormap numbers 0 (AUTUMN) to 21 (DEEPGREEN).

#include <opencv2/core.hpp>

namespace telmora {

// 256 x 1 CV_8UC3, row i the RGB colour of level i. Numbers outside 0..21 give 21.
cv::Mat make_colormap_lut(int colormap);

}  // namespace telmora
