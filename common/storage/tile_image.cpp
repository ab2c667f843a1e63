/*
 * Turns image planes into PNG bytes and back, and finds planes that hold a single value. Encoding
 * runs through one encoder per thread. Decoding reads the size from the PNG header, compares it
 * with the expected one, and then tries the fast grayscale decoder for 8-bit single-channel planes
 * before falling back on OpenCV. The forms that return a value wrap the "into" forms, which let a
 * caller reuse a buffer between calls.
 */
#include "common/storage/tile_image.h"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "common/png/gray_png_decoder.h"
#include "common/png/tile_png_encoder.h"

namespace telmora {

std::vector<std::uint8_t> encode_png(const cv::Mat& image) {
    std::vector<std::uint8_t> bytes;
    encode_png_into(image, bytes);
    return bytes;
}

void encode_png_into(const cv::Mat& image, std::vector<std::uint8_t>& bytes) {
    // Each thread keeps its encoder's scratch memory from image to image.
    thread_local TilePngEncoder encoder;
    // Only OpenCV's exception type is turned into std::runtime_error; another exception from the
    // encoder reaches the caller as it is.
    try {
        encoder.encode(image, bytes);
    } catch (const cv::Exception& error) {
        throw std::runtime_error(fmt::format("PNG encoding of a {}x{} plane failed: {}", image.rows, image.cols,
                                             error.what()));
    }
}

bool png_image_size(const std::uint8_t* data, std::size_t size, int& width, int& height) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Signature, chunk length, "IHDR", then width and height as big-endian 32-bit numbers.
    if (data == nullptr || size < 24 || std::memcmp(data, kSignature, 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return false;
    // Bytes 00 00 01 00 give 256. The widening to 32 bits comes before the shift, because a plain
    // byte would promote to signed int and a top byte of 0x80 or more would reach the sign bit.
    auto big_endian = [](const std::uint8_t* p) {
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    };
    const std::uint32_t w = big_endian(data + 16);
    const std::uint32_t h = big_endian(data + 20);
    // Larger values do not fit the int outputs. Both outputs are written after the last check, so
    // they keep their old values whenever the result is false.
    if (w > 0x7fffffffu || h > 0x7fffffffu) return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

cv::Mat decode_png(const flatbuffers::Vector<std::uint8_t>* bytes, int expected_type, int rows, int cols,
                   const std::string& what) {
    cv::Mat image;
    decode_png_into(bytes, expected_type, rows, cols, what, image);
    return image;
}

void decode_png_into(const flatbuffers::Vector<std::uint8_t>* bytes, int expected_type, int rows, int cols,
                     const std::string& what, cv::Mat& image) {
    if (bytes == nullptr || bytes->size() == 0) throw std::runtime_error(fmt::format("Tile has no {}", what));
    int header_width = 0;
    int header_height = 0;
    if (!png_image_size(bytes->data(), bytes->size(), header_width, header_height))
        throw std::runtime_error(fmt::format("Tile {} is not a PNG image", what));
    if (header_height != rows || header_width != cols)
        throw std::runtime_error(fmt::format("Tile {} is {}x{}, expected {}x{}", what, header_height, header_width,
                                             rows, cols));
    if (expected_type == CV_8UC1) {
        // Tile planes take the fast grayscale path; anything it refuses goes to the general decoder.
        thread_local GrayPngDecoder decoder;
        if (decoder.decode(bytes->data(), bytes->size(), rows, cols, image)) return;
    }
    // A one-row view of the stored bytes, not a copy, so they must outlive the decode. The cast is
    // needed because cv::Mat takes a non-const pointer; imdecode reads its input without changing
    // it.
    const cv::Mat encoded(1, static_cast<int>(bytes->size()), CV_8UC1, const_cast<std::uint8_t*>(bytes->data()));
    bool decoded = false;
    try {
        // A failed decode may leave the old pixels in `image`: only the result tells.
        decoded = !cv::imdecode(encoded, cv::IMREAD_UNCHANGED, &image).empty();
    } catch (const cv::Exception& error) {
        throw std::runtime_error(fmt::format("Tile {} cannot be decoded: {}", what, error.what()));
    }
    if (!decoded) throw std::runtime_error(fmt::format("Tile {} cannot be decoded", what));
    // The header check above covered the size but not the type. IMREAD_UNCHANGED keeps the depth
    // and channels of the PNG, so a colour image where CV_8UC1 is expected is refused here.
    if (image.type() != expected_type || image.rows != rows || image.cols != cols)
        throw std::runtime_error(fmt::format("Tile {} is {}x{} of type {}, expected {}x{} of type {}", what,
                                             image.rows, image.cols, image.type(), rows, cols, expected_type));
}

bool is_uniform(const cv::Mat& plane, std::uint8_t& value) {
    // An empty plane has no value to report, so it does not count as uniform.
    if (plane.type() != CV_8UC1 || plane.empty()) return false;
    const auto cols = static_cast<std::size_t>(plane.cols);
    const std::uint8_t* first = plane.ptr<std::uint8_t>(0);
    // Each byte equals its neighbour, so the first row holds one value; the rest repeat it.
    if (cols > 1 && std::memcmp(first, first + 1, cols - 1) != 0) return false;
    for (int r = 1; r < plane.rows; ++r) {
        // Compared row by row, since the rows of a cv::Mat need not be adjacent in memory.
        if (std::memcmp(plane.ptr<std::uint8_t>(r), first, cols) != 0) return false;
    }
    value = first[0];
    return true;
}

flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> png_bytes_vector(flatbuffers::FlatBufferBuilder& builder,
                                                                        const std::vector<std::uint8_t>* bytes) {
    // An empty but non-null vector is still stored, with length 0, and decode_png_into refuses it
    // just like an absent one. FlatBuffers does not allow a vector to be created while a table is
    // open, so call this before starting the table.
    return bytes != nullptr ? builder.CreateVector(*bytes) : 0;
}

}  // namespace telmora
