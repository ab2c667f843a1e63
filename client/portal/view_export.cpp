/*
 * Joins up to three pictures into one BGR canvas, then names and writes a PNG file.
 * compose_view_picture converts each part with bgr_of, sizes the canvas from the results and
 * copies them in with place. A name from export_file_name can pass through unused_path to give
 * write_png its target. No state is kept between calls.
 */
#include "client/portal/view_export.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/storage/atomic_file.h"

namespace telmora {

namespace {

// Drops alpha without blending. Any type but 8-bit with three or four channels gives an empty Mat,
// which is then laid out like a missing part.
cv::Mat bgr_of(const cv::Mat& rgba) {
    cv::Mat bgr;
    if (rgba.empty()) return bgr;
    if (rgba.type() == CV_8UC4) {
        cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    } else if (rgba.type() == CV_8UC3) {
        cv::cvtColor(rgba, bgr, cv::COLOR_RGB2BGR);
    }
    return bgr;
}

void place(cv::Mat& picture, const cv::Mat& part, cv::Point at) {
    if (part.empty()) return;
    const cv::Rect room = cv::Rect(at, part.size()) & cv::Rect(0, 0, picture.cols, picture.rows);
    if (room.empty()) return;
    // The crop has the size and type of the target region, so copyTo fills the canvas's own pixels
    // instead of allocating a new matrix.
    part(cv::Rect(0, 0, room.width, room.height)).copyTo(picture(room));
}

}  // namespace

cv::Mat compose_view_picture(const cv::Mat& spec_rgba, const cv::Mat& colour_bar_rgba, const cv::Mat& psd_rgba,
                             bool stacked) {
    const cv::Mat spec = bgr_of(spec_rgba);
    const cv::Mat bar = bgr_of(colour_bar_rgba);
    const cv::Mat psd = bgr_of(psd_rgba);
    const int top_width = spec.cols + bar.cols;
    cv::Size size;
    if (stacked) {
        // An 800x600 spectrogram, a 60x600 bar and an 800x200 PSD give 860x800 here, and 1660x600
        // side by side.
        size = {std::max(top_width, psd.cols), std::max(spec.rows, bar.rows) + psd.rows};
    } else {
        size = {top_width + psd.cols, std::max({spec.rows, bar.rows, psd.rows})};
    }
    cv::Mat picture = cv::Mat::zeros(size, CV_8UC3);
    if (picture.empty()) return picture;
    place(picture, spec, {0, 0});
    place(picture, bar, {spec.cols, 0});
    place(picture, psd, stacked ? cv::Point(0, std::max(spec.rows, bar.rows)) : cv::Point(top_width, 0));
    return picture;
}

std::string export_file_name(const std::string& object, std::time_t now) {
    std::string name;
    bool meaningful = false;
    // isalnum is undefined for the negative values a plain char can hold, hence unsigned char.
    for (const unsigned char c : object) {
        const bool word = std::isalnum(c) != 0;
        meaningful = meaningful || word;
        name += word || c == '_' || c == '-' || c == '.' ? static_cast<char>(c) : '_';
    }
    // Never a hidden file, nor one named by dots alone.
    if (!meaningful) name = "view";
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
    return fmt::format("{}_{}.png", name, stamp);
}

std::filesystem::path unused_path(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::path path = folder / name;
    const std::string stem = std::filesystem::path(name).stem().string();
    const std::string extension = std::filesystem::path(name).extension().string();
    std::error_code error;
    // A sibling ending in ".tmp" also makes a name count as taken. Given an error code, exists
    // returns false instead of throwing, so a failed query ends the loop.
    for (int n = 2; std::filesystem::exists(path, error) || std::filesystem::exists(path.string() + ".tmp", error);
         ++n) {
        path = folder / fmt::format("{}-{}{}", stem, n, extension);
    }
    return path;
}

std::string write_png(const std::filesystem::path& path, const cv::Mat& bgr) {
    if (bgr.empty()) return "there is no picture to write";
    std::vector<std::uint8_t> bytes;
    try {
        if (!cv::imencode(".png", bgr, bytes)) return "the picture cannot be encoded as PNG";
    } catch (const cv::Exception& e) {
        return fmt::format("the picture cannot be encoded as PNG: {}", e.what());
    }
    // The PNG is complete in memory before the path is touched, so an encoding failure leaves an
    // existing file as it was.
    const AtomicWriteResult result = write_file_atomically(path.string(), std::span<const std::uint8_t>(bytes));
    if (!result.ok()) return fmt::format("{} cannot be written: {}", path.string(), result.error);
    return {};
}

}  // namespace telmora
