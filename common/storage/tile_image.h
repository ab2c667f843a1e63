#pragma once
// PNG bytes of tile planes: exactly OpenCV's PNG encoder with its default settings, made by
// the project's own encoder where it applies.

#include <cstdint>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>

namespace telmora {

// Throws std::runtime_error when the encoder fails.
std::vector<std::uint8_t> encode_png(const cv::Mat& image);
// The same into `bytes` (replaced), reusing its memory.
void encode_png_into(const cv::Mat& image, std::vector<std::uint8_t>& bytes);

// Width and height from a PNG's header, read without decoding; false when the bytes do
// not start with a PNG signature and header chunk.
bool png_image_size(const std::uint8_t* data, std::size_t size, int& width, int& height);

// Decodes stored PNG bytes keeping every channel; `what` names the plane in errors.
// Throws std::runtime_error when the bytes are absent or not an image of the given
// type and size.
cv::Mat decode_png(const flatbuffers::Vector<std::uint8_t>* bytes, int expected_type, int rows, int cols,
                   const std::string& what);
// The same into `image`, reusing its memory when it already has the size and type. The
// header's size is checked first, so an oversized image is refused before decoding.
void decode_png_into(const flatbuffers::Vector<std::uint8_t>* bytes, int expected_type, int rows, int cols,
                     const std::string& what, cv::Mat& image);

// The stored form of encoded plane bytes; a null pointer leaves the plane out.
flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> png_bytes_vector(flatbuffers::FlatBufferBuilder& builder,
                                                                        const std::vector<std::uint8_t>* bytes);

// True when every pixel of an 8-bit single-channel plane has one value (then in `value`).
bool is_uniform(const cv::Mat& plane, std::uint8_t& value);

}  // namespace telmora
