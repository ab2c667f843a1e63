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
    if (error && error != std::errc::no_such_file_or_directory) {
        throw std::filesystem::filesystem_error("exists", axisFontPath, error);
    }
    if (!exists) throw std::runtime_error("axisFontPath must exist!");
    font_ = cv::freetype::createFreeType2();
    font_->loadFontData(axisFontPath, 0);
}

cv::Size TickDimens::text_size(const std::string& text) const {
    int baseline = 0;
    cv::Size size = font_->getTextSize(text, fontHeight, thickness, &baseline);
    size.height = std::max(size.height, fontHeight);
    return size;
}

void TickDimens::put_text(cv::Mat& image, const std::string& text, cv::Point origin) const {
    if (image.channels() != 4) {
        font_->putText(image, text, origin, fontHeight, color, thickness, lineType, true);
        return;
    }
    // The renderer draws on three channels only: draw on the colour channels of the
    // text's neighbourhood and make the drawn pixels as opaque as the colour.
    int baseline = 0;
    const cv::Size size = font_->getTextSize(text, fontHeight, thickness, &baseline);
    const int pad = std::max(fontHeight, 2);
    const cv::Rect around = cv::Rect(origin.x - pad, origin.y - size.height - pad, size.width + 2 * pad,
                                     size.height + baseline + 2 * pad) &
                            cv::Rect(0, 0, image.cols, image.rows);
    if (around.empty()) return;
    cv::Mat target = image(around);
    cv::Mat colour;
    cv::cvtColor(target, colour, cv::COLOR_BGRA2BGR);
    const cv::Mat before = colour.clone();
    font_->putText(colour, text, origin - around.tl(), fontHeight, color, thickness, lineType, true);
    cv::Mat changed;
    cv::absdiff(colour, before, changed);
    cv::cvtColor(changed, changed, cv::COLOR_BGR2GRAY);
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&colour, 1, &target, 1, from_to, 3);
    std::vector<cv::Mat> channels;
    cv::split(target, channels);
    channels[3].setTo(cv::Scalar(color[3]), changed > 0);
    cv::merge(channels, target);
}

}  // namespace telmora
