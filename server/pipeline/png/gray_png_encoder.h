#pragma once
// Encodes 8-bit grayscale tile planes as PNG with exactly the bytes of the general image
// codec's default PNG settings (every row Sub-filtered, zlib level 1 with run-length
// matching, image data cut into 8 KiB chunks), without its per-row machinery. Stored tiles
// and their digests therefore do not depend on which of the two encoded them.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace telmora {

class GrayPngEncoder {
public:
    GrayPngEncoder();
    ~GrayPngEncoder();
    GrayPngEncoder(const GrayPngEncoder&) = delete;
    GrayPngEncoder& operator=(const GrayPngEncoder&) = delete;

    // Replaces `png` with the encoded plane; throws std::runtime_error when it cannot
    // encode. Planes too small for the default codec's full compression window, and
    // anything but one 8-bit channel, go through the general codec itself.
    void encode(const cv::Mat& plane, std::vector<std::uint8_t>& png);

private:
    // Growable bytes whose new room is left uninitialised (every byte is written before use).
    class Bytes {
    public:
        void clear() { size_ = 0; }
        void reserve(std::size_t capacity);
        void grow(std::size_t extra);
        void resize(std::size_t size) { size_ <= size ? grow(size - size_) : void(size_ = size); }
        void append(const std::uint8_t* bytes, std::size_t count);
        void appendChunk(const char* type, const std::uint8_t* body, std::uint32_t count);
        std::uint8_t* data() { return data_.get(); }
        std::size_t size() const { return size_; }

    private:
        std::unique_ptr<std::uint8_t[]> data_;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
    };

    struct Stream;
    std::unique_ptr<Stream> stream_;
    std::vector<std::uint8_t> row_;
    Bytes out_;
};

}  // namespace telmora
