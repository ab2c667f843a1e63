#include "common/storage/tile_image.h"

#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

namespace telmora {

std::vector<std::uint8_t> encode_png(const cv::Mat& image) {
    std::vector<std::uint8_t> bytes;
    bool encoded = false;
    try {
        encoded = cv::imencode("image.png", image, bytes);
    } catch (const cv::Exception& error) {
        throw std::runtime_error(fmt::format("PNG encoding of a {}x{} plane failed: {}", image.rows, image.cols,
                                             error.what()));
    }
    if (!encoded) throw std::runtime_error(fmt::format("PNG encoding of a {}x{} plane failed", image.rows, image.cols));
    return bytes;
}

cv::Mat decode_png(const flatbuffers::Vector<std::uint8_t>* bytes, int expected_type, int rows, int cols,
                   const std::string& what) {
    if (bytes == nullptr || bytes->size() == 0) throw std::runtime_error(fmt::format("Tile has no {}", what));
    const cv::Mat encoded(1, static_cast<int>(bytes->size()), CV_8UC1, const_cast<std::uint8_t*>(bytes->data()));
    cv::Mat image;
    try {
        image = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception& error) {
        throw std::runtime_error(fmt::format("Tile {} cannot be decoded: {}", what, error.what()));
    }
    if (image.empty()) throw std::runtime_error(fmt::format("Tile {} cannot be decoded", what));
    if (image.type() != expected_type || image.rows != rows || image.cols != cols)
        throw std::runtime_error(fmt::format("Tile {} is {}x{} of type {}, expected {}x{} of type {}", what,
                                             image.rows, image.cols, image.type(), rows, cols, expected_type));
    return image;
}

}  // namespace telmora
