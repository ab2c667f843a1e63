#pragma once
// The outline widths the tag layers accept: the range their settings popups offer.
// A width read from a settings file is clamped into it, since OpenCV refuses a
// thickness below 1 and a huge one would cover the whole view.

#include <algorithm>

namespace telmora {

constexpr int kMinLineWidth = 1;
constexpr int kMaxLineWidth = 10;

constexpr int clamp_line_width(int width) { return std::clamp(width, kMinLineWidth, kMaxLineWidth); }

}  // namespace telmora
