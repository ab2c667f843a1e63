#include "server/pipeline/png/gray_png_encoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include "server/pipeline/png/adler32_checksum.h"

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
// The zlib stream's two header bytes for a 32 KiB window at the fastest level, which the
// encoder writes itself around a raw deflate stream, with its own checksum at the end.
constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x01};

void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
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

void GrayPngEncoder::Bytes::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
}

void GrayPngEncoder::Bytes::grow(std::size_t extra) {
    if (size_ + extra > capacity_) reserve(std::max(2 * capacity_, size_ + extra));
    size_ += extra;
}

void GrayPngEncoder::Bytes::append(const std::uint8_t* bytes, std::size_t count) {
    const std::size_t at = size_;
    grow(count);
    if (count != 0) std::memcpy(data_.get() + at, bytes, count);
}

// A whole chunk: length, type, data, checksum over type and data.
void GrayPngEncoder::Bytes::appendChunk(const char* type, const std::uint8_t* body, std::uint32_t count) {
    const std::size_t at = size_;
    grow(12 + std::size_t{count});
    std::uint8_t* p = data_.get() + at;
    put32(p, count);
    std::memcpy(p + 4, type, 4);
    if (count != 0) std::memcpy(p + 8, body, count);
    put32(p + 8 + count, static_cast<std::uint32_t>(crc32(0, p + 4, count + 4)));
}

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
        if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) {
            throw std::runtime_error("Failed to start the PNG compressor");
        }
        stream_->ready = true;
    } else if (deflateReset(&z) != Z_OK) {
        throw std::runtime_error("Failed to restart the PNG compressor");
    }

    // Built in the encoder's own buffer, which keeps its memory between planes and is never
    // zero-filled, then copied out once.
    out_.clear();
    out_.reserve(static_cast<std::size_t>(deflateBound(&z, stride * static_cast<std::size_t>(plane.rows))) +
                 sizeof(kZlibHeader) + 4 + (stride * plane.rows / kChunkData + 2) * 12 + 64);
    out_.append(kSignature, sizeof(kSignature));
    std::uint8_t header[13] = {};
    put32(header, static_cast<std::uint32_t>(plane.cols));
    put32(header + 4, static_cast<std::uint32_t>(plane.rows));
    header[8] = 8;  // bits per sample; grayscale, deflate, adaptive filtering, no interlace are all 0
    out_.appendChunk("IHDR", header, sizeof(header));

    // The compressor fills one chunk's data area at a time, in place.
    std::size_t chunkStart = 0;
    auto open_chunk = [&] {
        chunkStart = out_.size();
        out_.grow(8 + kChunkData);
        z.next_out = out_.data() + chunkStart + 8;
        z.avail_out = static_cast<uInt>(kChunkData);
    };
    auto close_chunk = [&](std::size_t size) {
        out_.resize(chunkStart + 8 + size);
        out_.grow(4);
        std::uint8_t* p = out_.data() + chunkStart;
        put32(p, static_cast<std::uint32_t>(size));
        std::memcpy(p + 4, "IDAT", 4);
        put32(p + 8 + size, static_cast<std::uint32_t>(crc32(0, p + 4, static_cast<uInt>(size + 4))));
    };

    // Bytes of the zlib stream written by the encoder itself, cut into chunks as the
    // compressor's output is.
    auto put_stream_bytes = [&](const std::uint8_t* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (z.avail_out == 0) {
                close_chunk(kChunkData);
                open_chunk();
            }
            *z.next_out++ = bytes[i];
            z.avail_out -= 1;
        }
    };

    row_.resize(stride);
    row_[0] = kFilterSub;
    open_chunk();
    put_stream_bytes(kZlibHeader, sizeof(kZlibHeader));
    std::uint32_t adler = 1;
    // Row by row without flushing, then a finish without input: the calls the default
    // codec makes, so the compressed stream is the same.
    for (int r = 0; r < plane.rows; ++r) {
        filter_sub(plane.ptr<std::uint8_t>(r), row_.data() + 1, plane.cols);
        adler = adler32_update(adler, row_.data(), stride);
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
    std::uint8_t trailer[4];
    put32(trailer, adler);
    put_stream_bytes(trailer, sizeof(trailer));
    const std::size_t tail = kChunkData - z.avail_out;
    if (tail > 0) {
        close_chunk(tail);
    } else {
        out_.resize(chunkStart);
    }
    out_.appendChunk("IEND", nullptr, 0);
    png.assign(out_.data(), out_.data() + out_.size());
}

}  // namespace telmora
