#pragma once
// Encodes tile images (8-bit planes and the four-channel IQ images) as PNG with exactly the
// bytes of the general image codec's default PNG settings (every row Sub-filtered, the
// fastest run-length deflate, image data cut into 8 KiB chunks), at memory speed. Stored
// tiles and their digests therefore do not depend on which of the two encoded them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "common/png/rle_deflate_encoder.h"

namespace telmora {

class TilePngEncoder {
public:
    TilePngEncoder();
    ~TilePngEncoder();
    TilePngEncoder(const TilePngEncoder&) = delete;
    TilePngEncoder& operator=(const TilePngEncoder&) = delete;

    // Replaces `png` with the encoded image; throws std::runtime_error when it cannot
    // encode. Images too small for the default codec's full compression window, and
    // anything but one or four 8-bit channels, go through the general codec itself.
    void encode(const cv::Mat& image, std::vector<std::uint8_t>& png);

private:
    // Growable bytes whose new room is left uninitialised (every byte is written before use).
    class Bytes {
    public:
        void resize(std::size_t size);
        std::uint8_t* data() { return data_.get(); }

    private:
        std::unique_ptr<std::uint8_t[]> data_;
        std::size_t capacity_ = 0;
    };

    RleDeflateEncoder deflater_;
    Bytes filtered_;
    Bytes stream_;
};

}  // namespace telmora
