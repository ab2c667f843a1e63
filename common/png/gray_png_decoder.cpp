#include "common/png/gray_png_decoder.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <libdeflate.h>
#include <zlib.h>

#include "common/png/adler32_checksum.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace telmora {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t big_endian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

bool chunk_is(const std::uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// Sub filter: every byte adds the reconstructed byte to its left (a running sum mod 256).
void unfilter_sub(const std::uint8_t* in, std::uint8_t* out, int n) {
    int i = 0;
#if defined(__SSE2__)
    __m128i carry = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi8(x, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
        carry = _mm_set1_epi8(static_cast<char>(out[i + 15]));
    }
#endif
    std::uint8_t left = i > 0 ? out[i - 1] : 0;
    for (; i < n; ++i) {
        left = static_cast<std::uint8_t>(in[i] + left);
        out[i] = left;
    }
}

std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

// One row of one-byte pixels; `prior` is the row above (zeros for the first row).
bool unfilter_row(std::uint8_t filter, const std::uint8_t* in, const std::uint8_t* prior, std::uint8_t* out, int n) {
    switch (filter) {
        case 0:
            std::memcpy(out, in, static_cast<std::size_t>(n));
            return true;
        case 1:
            unfilter_sub(in, out, n);
            return true;
        case 2:
            for (int i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + prior[i]);
            return true;
        case 3:
            for (int i = 0; i < n; ++i) {
                const int left = i > 0 ? out[i - 1] : 0;
                out[i] = static_cast<std::uint8_t>(in[i] + ((left + prior[i]) >> 1));
            }
            return true;
        case 4:
            for (int i = 0; i < n; ++i) {
                const int left = i > 0 ? out[i - 1] : 0;
                const int upLeft = i > 0 ? prior[i - 1] : 0;
                out[i] = static_cast<std::uint8_t>(in[i] + paeth(left, prior[i], upLeft));
            }
            return true;
        default:
            return false;
    }
}

}  // namespace

void GrayPngDecoder::InflaterEnd::operator()(libdeflate_decompressor* inflater) const {
    libdeflate_free_decompressor(inflater);
}

// Whole-buffer inflate of the raw deflate data: the stream's header and checksum are
// checked here, the checksum vectorised.
GrayPngDecoder::GrayPngDecoder() : inflater_(libdeflate_alloc_decompressor()) {
    if (!inflater_) throw std::bad_alloc();
}

GrayPngDecoder::~GrayPngDecoder() = default;

bool GrayPngDecoder::decode(const std::uint8_t* data, std::size_t size, int rows, int cols, cv::Mat& pixels) {
    if (data == nullptr || rows <= 0 || cols <= 0 || size < sizeof(kSignature) ||
        std::memcmp(data, kSignature, sizeof(kSignature)) != 0) {
        return false;
    }
    compressed_.clear();
    bool header = false;
    bool end = false;
    for (std::size_t pos = sizeof(kSignature); !end;) {
        if (size - pos < 12) return false;
        const std::uint32_t length = big_endian32(data + pos);
        if (length > size - pos - 12) return false;
        const std::uint8_t* type = data + pos + 4;
        const std::uint8_t* body = type + 4;
        // Every chunk's checksum covers its type and data.
        if (libdeflate_crc32(0, type, std::size_t{length} + 4) != big_endian32(body + length)) return false;
        if (!header) {
            // The header comes first and fixes the only layout taken here.
            if (!chunk_is(type, "IHDR") || length != 13 || big_endian32(body) != static_cast<std::uint32_t>(cols) ||
                big_endian32(body + 4) != static_cast<std::uint32_t>(rows) || body[8] != 8 || body[9] != 0 ||
                body[10] != 0 || body[11] != 0 || body[12] != 0) {
                return false;
            }
            header = true;
        } else if (chunk_is(type, "IDAT")) {
            compressed_.insert(compressed_.end(), body, body + length);
        } else if (chunk_is(type, "IEND")) {
            end = true;
        } else if ((type[0] & 0x20) == 0) {
            return false;  // another critical chunk: not a plain grayscale image
        }
        pos += std::size_t{length} + 12;
    }

    const std::size_t stride = static_cast<std::size_t>(cols) + 1;
    filtered_.resize(stride * static_cast<std::size_t>(rows));
    // One zlib stream that fills the rows exactly and ends there: a header for deflate with
    // at most a 32 KiB window and no preset dictionary, the deflate data, the Adler-32 of
    // the rows.
    if (compressed_.size() < 2) return false;
    const std::uint8_t method = compressed_[0];
    const std::uint8_t flags = compressed_[1];
    if ((method & 0x0f) != Z_DEFLATED || (method >> 4) > 7 || (flags & 0x20) != 0 ||
        ((std::uint32_t{method} << 8) | flags) % 31 != 0) {
        return false;
    }
    // The deflate data must fill the rows exactly and leave the 4 checksum bytes after it;
    // the inflater never reads past the bytes it is given.
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const libdeflate_result result =
        libdeflate_deflate_decompress_ex(inflater_.get(), compressed_.data() + 2, compressed_.size() - 2,
                                         filtered_.data(), filtered_.size(), &consumed, &produced);
    if (result != LIBDEFLATE_SUCCESS || produced != filtered_.size() || compressed_.size() - 2 - consumed < 4)
        return false;
    if (big_endian32(compressed_.data() + 2 + consumed) != adler32_update(1, filtered_.data(), filtered_.size()))
        return false;

    pixels.create(rows, cols, CV_8UC1);
    zeroRow_.assign(static_cast<std::size_t>(cols), 0);
    const std::uint8_t* prior = zeroRow_.data();
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* in = filtered_.data() + stride * static_cast<std::size_t>(r);
        std::uint8_t* out = pixels.ptr<std::uint8_t>(r);
        if (!unfilter_row(in[0], in + 1, prior, out, cols)) return false;
        prior = out;
    }
    return true;
}

}  // namespace telmora
