#include "client/frontend/iq_proc_sinks/hex_color.h"

#include <sstream>

#include <fmt/format.h>

namespace telmora {
namespace {

// Formatted hexadecimal input: leading blanks and a sign are accepted, reading stops
// at the first non-digit, and no digits at all give 0.
double hex_field(const std::string& text, std::size_t position) {
    std::istringstream stream(text.substr(position, 2));
    int value = 0;
    stream >> std::hex >> value;  // a failed read stores 0
    return static_cast<double>(value);
}

}  // namespace

cv::Scalar parse_hex_color(const std::string& text) {
    if (text.empty() || text[0] != '#' || (text.size() != 7 && text.size() != 9)) return {0.0, 0.0, 0.0, 255.0};
    const double red = hex_field(text, 1);
    const double green = hex_field(text, 3);
    const double blue = hex_field(text, 5);
    const double alpha = text.size() == 9 ? hex_field(text, 7) : 255.0;
    return {blue, green, red, alpha};
}

std::string format_hex_color(const cv::Scalar& colour) {
    return fmt::format("#{:02X}{:02X}{:02X}{:02X}", static_cast<int>(colour[2]), static_cast<int>(colour[1]),
                       static_cast<int>(colour[0]), static_cast<int>(colour[3]));
}

}  // namespace telmora
