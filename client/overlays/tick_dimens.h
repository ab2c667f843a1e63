#pragma once
// Geometry and font of axis ticks and labels: tick lengths and widths, the gap between
// a tick and its label, and a FreeType font to measure and draw label text.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>
#include <spdlog/logger.h>

namespace telmora {

class TickDimens {
public:
    // Raises std::runtime_error "axisFontPath must not be empty!" or "axisFontPath must
    // exist!", a filesystem error when the path cannot be queried, and OpenCV's error
    // for a file that is no font.
    TickDimens(const std::string& axisFontPath, const cv::Scalar& color, std::int32_t fontHeight,
               std::int32_t majorTickLength, std::int32_t majorTickWidth, std::int32_t minorTickLength,
               std::int32_t minorTickWidth, std::int32_t labelMargin, std::int32_t thickness, std::int32_t lineType);

    // Width and height of the text in pixels; never lower than fontHeight. Measures are
    // kept, since the fittings measure the same labels every frame.
    cv::Size text_size(const std::string& text) const;
    // Draws the text with its baseline starting at `origin` (bottom-left corner) on an
    // 8-bit image of three or four channels.
    void put_text(cv::Mat& image, const std::string& text, cv::Point origin) const;

    std::int32_t fontHeight;
    std::int32_t majorTickLength;
    std::int32_t majorTickWidth;
    std::int32_t minorTickLength;
    std::int32_t minorTickWidth;
    std::int32_t labelMargin;
    std::string axisFontPath;
    cv::Scalar color;  // in the image's channel order
    std::int32_t thickness;  // -1: filled glyphs
    std::int32_t lineType;

private:
    std::shared_ptr<spdlog::logger> logger_;
    cv::Ptr<cv::freetype::FreeType2> font_;
    // A label's glyph coverage (8-bit, 255 inside the glyphs) with the position of its
    // baseline start, rendered once: hinting every glyph anew each frame costs more than
    // the rest of the axes.
    struct Coverage {
        cv::Mat mask;
        cv::Point origin;
    };
    const Coverage& coverage(const std::string& text) const;

    mutable std::mutex sizes_mutex_;
    mutable std::map<std::string, cv::Size> sizes_;
    mutable std::map<std::string, Coverage> coverages_;
};

}  // namespace telmora
