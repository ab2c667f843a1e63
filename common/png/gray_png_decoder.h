#pragma once
// Decodes the PNG planes of spectrogram tiles (8-bit grayscale, not interlaced) straight
// into a byte image, without the general image codec's per-row machinery. Anything else
// is left to the general decoder, so the fast path never decides what a strange file means.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

struct libdeflate_decompressor;

namespace telmora {

class GrayPngDecoder {
public:
    GrayPngDecoder();
    ~GrayPngDecoder();
    GrayPngDecoder(const GrayPngDecoder&) = delete;
    GrayPngDecoder& operator=(const GrayPngDecoder&) = delete;

    // Decodes a well-formed 8-bit grayscale, non-interlaced PNG of rows x cols into `pixels`
    // (8-bit, one channel, reallocated only when its size or type differs). Returns false,
    // with `pixels` unspecified, for any other or damaged PNG: the caller then falls back to
    // the general decoder, which reports the problem.
    bool decode(const std::uint8_t* data, std::size_t size, int rows, int cols, cv::Mat& pixels);

private:
    struct InflaterEnd {
        void operator()(libdeflate_decompressor* inflater) const;
    };
    std::unique_ptr<libdeflate_decompressor, InflaterEnd> inflater_;
    std::vector<std::uint8_t> compressed_;
    std::vector<std::uint8_t> filtered_;
    std::vector<std::uint8_t> zeroRow_;
};

}  // namespace telmora
