/*
 * Loads the axis font, then measures and draws tick labels with it. Results are kept per text:
 * text_size keeps sizes, while put_text takes a rendered glyph mask from coverage and blends the
 * colour through it, so a repeated label is not rendered again. Both maps share sizes_mutex_.
 * Entries are looked up by text alone, so changing fontHeight, thickness or lineType does not
 * refresh those already kept, whereas color is applied at draw time.
 */
#include "client/overlays/tick_dimens.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/logging.h"

namespace telmora {

TickDimens::TickDimens(const std::string& axisFontPath_, const cv::Scalar& color_, std::int32_t fontHeight_,
                       std::int32_t majorTickLength_, std::int32_t majorTickWidth_, std::int32_t minorTickLength_,
                       std::int32_t minorTickWidth_, std::int32_t labelMargin_, std::int32_t thickness_,
                       std::int32_t lineType_)
    : fontHeight(fontHeight_),
      majorTickLength(majorTickLength_),
      majorTickWidth(majorTickWidth_),
      minorTickLength(minorTickLength_),
      minorTickWidth(minorTickWidth_),
      labelMargin(labelMargin_),
      axisFontPath(axisFontPath_),
      color(color_),
      thickness(thickness_),
      lineType(lineType_),
      logger_(named_logger_or_silent("TickDimens")) {
    if (axisFontPath.empty()) throw std::runtime_error("axisFontPath must not be empty!");
    std::error_code error;
    const bool exists = std::filesystem::exists(axisFontPath, error);
    // exists returns false both for an absent file and for a failed query, so the error code
    // separates the two: a failure such as denied access is thrown as itself and not reported as a
    // missing font.
    if (error && error != std::errc::no_such_file_or_directory) {
        throw std::filesystem::filesystem_error("exists", axisFontPath, error);
    }
    if (!exists) throw std::runtime_error("axisFontPath must exist!");
    font_ = cv::freetype::createFreeType2();
    font_->loadFontData(axisFontPath, 0);
}

cv::Size TickDimens::text_size(const std::string& text) const {
    // Enough for the labels of many views; beyond it the oldest measures go all at once.
    constexpr std::size_t kMaxKeptSizes = 4096;
    {
        std::lock_guard lock(sizes_mutex_);
        if (const auto found = sizes_.find(text); found != sizes_.end()) return found->second;
    }
    int baseline = 0;
    cv::Size size = font_->getTextSize(text, fontHeight, thickness, &baseline);
    // Raises low text to a common height: with fontHeight 12, a label measured 9 high counts as
    // 12.
    size.height = std::max(size.height, fontHeight);
    std::lock_guard lock(sizes_mutex_);
    if (sizes_.size() >= kMaxKeptSizes) sizes_.clear();
    sizes_.emplace(text, size);
    return size;
}

// The caller must hold sizes_mutex_ and finish with the returned reference before releasing it,
// since a later call may empty the map.
const TickDimens::Coverage& TickDimens::coverage(const std::string& text) const {
    constexpr std::size_t kMaxKeptLabels = 1024;
    if (const auto found = coverages_.find(text); found != coverages_.end()) return found->second;
    int baseline = 0;
    const cv::Size size = font_->getTextSize(text, fontHeight, thickness, &baseline);
    // The margin leaves room for strokes that reach past the measured box. With fontHeight 12, a
    // 40 x 10 text and baseline 3, the canvas is 64 x 37 and the origin (12, 22).
    const int pad = std::max(fontHeight, 2);
    cv::Mat canvas = cv::Mat::zeros(size.height + baseline + 2 * pad, size.width + 2 * pad, CV_8UC3);
    const cv::Point origin(pad, pad + size.height);
    font_->putText(canvas, text, origin, fontHeight, cv::Scalar(255, 255, 255), thickness, lineType, true);
    Coverage made;
    // White on black gives equal channels, so one of them serves as the coverage.
    cv::extractChannel(canvas, made.mask, 0);
    made.origin = origin;
    if (coverages_.size() >= kMaxKeptLabels) coverages_.clear();
    return coverages_.emplace(text, std::move(made)).first->second;
}

void TickDimens::put_text(cv::Mat& image, const std::string& text, cv::Point origin) const {
    if (image.depth() != CV_8U || (image.channels() != 3 && image.channels() != 4)) {
        font_->putText(image, text, origin, fontHeight, color, thickness, lineType, true);
        return;
    }
    std::lock_guard lock(sizes_mutex_);
    const Coverage& glyphs = coverage(text);
    // Where the label's coverage lands in the image, clipped to it.
    const cv::Point corner = origin - glyphs.origin;
    // A label may hang over the image's edge. With the corner at x = -7, drawing starts at column
    // 0 and the mask is read from its column 7.
    const cv::Rect placed = cv::Rect(corner, glyphs.mask.size()) & cv::Rect(0, 0, image.cols, image.rows);
    if (placed.empty()) return;
    const cv::Mat mask = glyphs.mask(cv::Rect(placed.tl() - corner, placed.size()));
    const int channels = image.channels();
    for (int y = 0; y < placed.height; ++y) {
        const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
        std::uint8_t* px = image.ptr<std::uint8_t>(placed.y + y) + placed.x * channels;
        for (int x = 0; x < placed.width; ++x, px += channels) {
            const int a = m[x];
            if (a == 0) continue;
            for (int k = 0; k < 3; ++k) {
                // Adding 127 rounds to nearest. A pixel of 100 under colour 200 with coverage 128
                // becomes 38427 / 255 = 150.
                px[k] = static_cast<std::uint8_t>((px[k] * (255 - a) + static_cast<int>(color[k]) * a + 127) / 255);
            }
            // The renderer draws opaque labels on a transparent canvas.
            if (channels == 4) px[3] = static_cast<std::uint8_t>(color[3]);
        }
    }
}

}  // namespace telmora
