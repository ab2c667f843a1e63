#include "server/pipeline/gray_png_encoder.h"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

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
constexpr std::uint8_t kFilterSub = 1;

void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Appends a whole chunk (length, type, data, checksum over type and data).
void append_chunk(std::vector<std::uint8_t>& png, const char* type, const std::uint8_t* data, std::uint32_t size) {
    const std::size_t at = png.size();
    png.resize(at + 12 + size);
    std::uint8_t* p = png.data() + at;
    put32(p, size);
    std::memcpy(p + 4, type, 4);
    if (size != 0) std::memcpy(p + 8, data, size);
    put32(p + 8 + size, static_cast<std::uint32_t>(crc32(0, p + 4, size + 4)));
}

// Sub filter of one row: each byte minus its left neighbour (the first kept as is).
void filter_sub(const std::uint8_t* in, std::uint8_t* out, int n) {
    if (n <= 0) return;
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

void encode_general(const cv::Mat& plane, std::vector<std::uint8_t>& png) {
    if (!cv::imencode("image.png", plane, png)) throw std::runtime_error("Failed to encode a tile plane as PNG");
}

}  // namespace

struct GrayPngEncoder::Stream {
    z_stream z{};
    bool ready = false;
    ~Stream() {
        if (ready) deflateEnd(&z);
    }
};

GrayPngEncoder::GrayPngEncoder() : stream_(std::make_unique<Stream>()) {}

GrayPngEncoder::~GrayPngEncoder() = default;

void GrayPngEncoder::encode(const cv::Mat& plane, std::vector<std::uint8_t>& png) {
    const std::size_t stride = static_cast<std::size_t>(plane.cols) + 1;
    if (plane.type() != CV_8UC1 || plane.empty() || stride * static_cast<std::size_t>(plane.rows) < kFullWindowImageBytes) {
        encode_general(plane, png);
        return;
    }
    z_stream& z = stream_->z;
    if (!stream_->ready) {
        if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) {
            throw std::runtime_error("Failed to start the PNG compressor");
        }
        stream_->ready = true;
    } else if (deflateReset(&z) != Z_OK) {
        throw std::runtime_error("Failed to restart the PNG compressor");
    }

    png.clear();
    png.reserve(static_cast<std::size_t>(deflateBound(&z, stride * static_cast<std::size_t>(plane.rows))) +
                (stride * plane.rows / kChunkData + 2) * 12 + 64);
    png.insert(png.end(), kSignature, kSignature + sizeof(kSignature));
    std::uint8_t header[13] = {};
    put32(header, static_cast<std::uint32_t>(plane.cols));
    put32(header + 4, static_cast<std::uint32_t>(plane.rows));
    header[8] = 8;  // bits per sample; grayscale, deflate, adaptive filtering, no interlace are all 0
    append_chunk(png, "IHDR", header, sizeof(header));

    // The compressor fills one chunk's data area at a time, in place.
    std::size_t chunkStart = 0;
    auto open_chunk = [&] {
        chunkStart = png.size();
        png.resize(chunkStart + 8 + kChunkData);
        z.next_out = png.data() + chunkStart + 8;
        z.avail_out = static_cast<uInt>(kChunkData);
    };
    auto close_chunk = [&](std::size_t size) {
        png.resize(chunkStart + 8 + size + 4);
        std::uint8_t* p = png.data() + chunkStart;
        put32(p, static_cast<std::uint32_t>(size));
        std::memcpy(p + 4, "IDAT", 4);
        put32(p + 8 + size, static_cast<std::uint32_t>(crc32(0, p + 4, static_cast<uInt>(size + 4))));
    };

    row_.resize(stride);
    row_[0] = kFilterSub;
    open_chunk();
    // Row by row without flushing, then a finish without input: the calls the default
    // codec makes, so the compressed stream is the same.
    for (int r = 0; r < plane.rows; ++r) {
        filter_sub(plane.ptr<std::uint8_t>(r), row_.data() + 1, plane.cols);
        z.next_in = row_.data();
        z.avail_in = static_cast<uInt>(stride);
        do {
            const int ret = deflate(&z, Z_NO_FLUSH);
            if (ret != Z_OK) throw std::runtime_error(fmt::format("PNG compressor failed with {}", ret));
            if (z.avail_out == 0) {
                close_chunk(kChunkData);
                open_chunk();
            }
        } while (z.avail_in > 0);
    }
    z.next_in = nullptr;
    z.avail_in = 0;
    for (;;) {
        const int ret = deflate(&z, Z_FINISH);
        if (z.avail_out == 0) {
            close_chunk(kChunkData);
            open_chunk();
            if (ret == Z_OK) continue;
        }
        if (ret == Z_STREAM_END) break;
        throw std::runtime_error(fmt::format("PNG compressor failed to finish with {}", ret));
    }
    const std::size_t tail = kChunkData - z.avail_out;
    if (tail > 0) {
        close_chunk(tail);
    } else {
        png.resize(chunkStart);
    }
    append_chunk(png, "IEND", nullptr, 0);
}

}  // namespace telmora
