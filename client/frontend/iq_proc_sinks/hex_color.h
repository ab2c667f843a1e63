#pragma once
// Colours as the audio sink's settings file keeps them: "#RRGGBB" or "#RRGGBBAA".

#include <string>

#include <opencv2/core.hpp>

namespace telmora {

// Blue, green, red, alpha. A text that is not "#" plus 6 or 8 characters gives opaque
// black; a field that does not start with a hexadecimal digit gives 0 for that channel.
cv::Scalar parse_hex_color(const std::string& text);

// "#RRGGBBAA" in upper case from the truncated components; values are not clamped.
std::string format_hex_color(const cv::Scalar& colour);

}  // namespace telmora
