#pragma once
// Colour lookup tables of the colormap numbers 0 (AUTUMN) to 21 (DEEPGREEN).

#include <opencv2/core.hpp>

namespace telmora {

// 256 x 1 CV_8UC3, row i the RGB colour of level i. Numbers outside 0..21 give 21.
cv::Mat make_colormap_lut(int colormap);

inline constexpr int kColormapCount = 22;
// The colour maps' names, by number, as the colour map menus show them.
inline constexpr const char* kColormapNames[kColormapCount] = {
    "AUTUMN",  "BONE",    "JET",      "WINTER",           "RAINBOW", "OCEAN",    "SUMMER",  "SPRING",
    "COOL",    "HSV",     "PINK",     "HOT",              "PARULA",  "MAGMA",    "INFERNO", "PLASMA",
    "VIRIDIS", "CIVIDIS", "TWILIGHT", "TWILIGHT_SHIFTED", "TURBO",   "DEEPGREEN"};

}  // namespace telmora
