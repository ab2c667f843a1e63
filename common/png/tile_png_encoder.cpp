#include "common/png/tile_png_encoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <libdeflate.h>
#include <opencv2/imgcodecs.hpp>

#include "common/png/adler32_checksum.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace telmora {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Image-data chunk size and the smallest image data (rows of filter byte plus pixels)
// for which the default codec keeps zlib's full 32 KiB window and header.
constexpr std::size_t kChunkData = 8192;
constexpr std::size_t kFullWindowImageBytes = 16385;
constexpr std::uint8_t kFilterNone = 0;
constexpr std::uint8_t kFilterSub = 1;
constexpr std::uint8_t kColourGray = 0;
constexpr std::uint8_t kColourRgba = 6;
// The zlib stream's two header bytes for a 32 KiB window at the fastest level.
constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x01};

void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Sub filter of a one-channel row: each byte minus its left neighbour (the first kept).
void filter_sub_gray(const std::uint8_t* in, std::uint8_t* out, int n) {
    out[0] = in[0];
    int i = 1;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i - 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, left));
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] - in[i - 1]);
}

// The file holds red, green, blue, alpha where the matrix holds blue, green, red, alpha.
std::uint32_t bgra_to_rgba(std::uint32_t p) {
    return (p & 0xff00ff00u) | ((p & 0xffu) << 16) | ((p >> 16) & 0xffu);
}

// Sub filter of a four-channel row of `pixels` pixels, colour order swapped: each byte
// minus the same channel of the pixel to its left.
void filter_sub_bgra(const std::uint8_t* in, std::uint8_t* out, int pixels) {
    int i = 0;
#if defined(__SSE2__)
    const __m128i middle = _mm_set1_epi32(static_cast<int>(0xff00ff00u));
    const __m128i low = _mm_set1_epi32(0xff);
    auto swap = [&](__m128i x) {
        return _mm_or_si128(_mm_and_si128(x, middle),
                            _mm_or_si128(_mm_slli_epi32(_mm_and_si128(x, low), 16),
                                         _mm_and_si128(_mm_srli_epi32(x, 16), low)));
    };
    if (pixels > 0) {
        std::uint32_t first;
        std::memcpy(&first, in, 4);
        first = bgra_to_rgba(first);
        std::memcpy(out, &first, 4);
        i = 1;
    }
    for (; i + 4 <= pixels; i += 4) {
        const __m128i x = swap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i)));
        const __m128i left = swap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i - 4)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_sub_epi8(x, left));
    }
#endif
    for (; i < pixels; ++i) {
        std::uint32_t p;
        std::memcpy(&p, in + 4 * i, 4);
        p = bgra_to_rgba(p);
        std::uint32_t left = 0;
        if (i > 0) {
            std::memcpy(&left, in + 4 * i - 4, 4);
            left = bgra_to_rgba(left);
        }
        for (int k = 0; k < 4; ++k) {
            out[4 * i + k] = static_cast<std::uint8_t>((p >> (8 * k)) - (left >> (8 * k)));
        }
    }
}

void encode_general(const cv::Mat& image, std::vector<std::uint8_t>& png) {
    if (!cv::imencode("image.png", image, png)) {
        throw std::runtime_error(fmt::format("Failed to encode a {}x{} tile image of type {} as PNG", image.rows,
                                             image.cols, image.type()));
    }
}

// A whole chunk at `p`: length, type, data (already in place when `body` is null),
// checksum over type and data. Returns the position after it.
std::uint8_t* put_chunk(std::uint8_t* p, const char* type, const std::uint8_t* body, std::size_t count) {
    put32(p, static_cast<std::uint32_t>(count));
    std::memcpy(p + 4, type, 4);
    if (count != 0) std::memcpy(p + 8, body, count);
    put32(p + 8 + count, libdeflate_crc32(0, p + 4, count + 4));
    return p + 12 + count;
}

}  // namespace

void TilePngEncoder::Bytes::resize(std::size_t size) {
    if (size <= capacity_) return;
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    capacity_ = size;
}

TilePngEncoder::TilePngEncoder() = default;

TilePngEncoder::~TilePngEncoder() = default;

void TilePngEncoder::encode(const cv::Mat& image, std::vector<std::uint8_t>& png) {
    const int channels = image.channels();
    const std::size_t rowBytes = static_cast<std::size_t>(image.cols) * static_cast<std::size_t>(channels);
    const std::size_t stride = rowBytes + 1;
    const std::size_t imageBytes = stride * static_cast<std::size_t>(image.rows);
    if ((image.type() != CV_8UC1 && image.type() != CV_8UC4) || image.empty() || imageBytes < kFullWindowImageBytes ||
        imageBytes > 0x7fffffffu) {
        encode_general(image, png);
        return;
    }

    // The rows as the file holds them: a filter byte, then the Sub-filtered pixels. A row of
    // one pixel has nothing to subtract, and the default codec marks it unfiltered.
    const std::uint8_t filter = image.cols == 1 ? kFilterNone : kFilterSub;
    filtered_.resize(imageBytes);
    for (int r = 0; r < image.rows; ++r) {
        std::uint8_t* row = filtered_.data() + stride * static_cast<std::size_t>(r);
        row[0] = filter;
        if (channels == 1) {
            filter_sub_gray(image.ptr<std::uint8_t>(r), row + 1, image.cols);
        } else {
            filter_sub_bgra(image.ptr<std::uint8_t>(r), row + 1, image.cols);
        }
    }

    // The zlib stream: header, deflate data, Adler-32 of the rows.
    stream_.resize(sizeof(kZlibHeader) + RleDeflateEncoder::bound(imageBytes) + 4);
    std::uint8_t* stream = stream_.data();
    std::memcpy(stream, kZlibHeader, sizeof(kZlibHeader));
    const auto deflated = deflater_.compress(filtered_.data(), imageBytes, stream + sizeof(kZlibHeader));
    if (!deflated) {
        encode_general(image, png);
        return;
    }
    const std::size_t streamBytes = sizeof(kZlibHeader) + *deflated + 4;
    put32(stream + streamBytes - 4, adler32_update(1, filtered_.data(), imageBytes));

    // Signature, header, the stream in 8 KiB chunks, end.
    const std::size_t chunks = (streamBytes + kChunkData - 1) / kChunkData;
    png.resize(sizeof(kSignature) + (12 + 13) + streamBytes + 12 * chunks + 12);
    std::uint8_t* p = png.data();
    std::memcpy(p, kSignature, sizeof(kSignature));
    p += sizeof(kSignature);
    std::uint8_t header[13] = {};
    put32(header, static_cast<std::uint32_t>(image.cols));
    put32(header + 4, static_cast<std::uint32_t>(image.rows));
    header[8] = 8;  // bits per sample; deflate, adaptive filtering and no interlace are all 0
    header[9] = channels == 1 ? kColourGray : kColourRgba;
    p = put_chunk(p, "IHDR", header, sizeof(header));
    for (std::size_t at = 0; at < streamBytes; at += kChunkData) {
        p = put_chunk(p, "IDAT", stream + at, std::min(kChunkData, streamBytes - at));
    }
    put_chunk(p, "IEND", nullptr, 0);
}

}  // namespace telmora
