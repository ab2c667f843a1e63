#include "server/pipeline/stage_support/pixel_buffer_parts.h"

#include <numeric>

namespace telmora {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;
// More parts a buffer would leave a buffer's last parts unused too long.
constexpr std::size_t kMaxPartsPerBuffer = 4;

std::size_t parts_per_buffer(std::size_t partBytes) {
    if (partBytes == 0) return 1;
    const std::size_t parts = kLargePage / std::gcd(partBytes, kLargePage);
    return parts <= kMaxPartsPerBuffer ? parts : 1;
}

}  // namespace

PixelBufferParts::PixelBufferParts(std::size_t partBytes)
    : partBytes_(partBytes), partsPerBuffer_(parts_per_buffer(partBytes)) {}

PixelBufferParts::Part PixelBufferParts::take() {
    if (!current_ || nextPart_ == partsPerBuffer_) {
        current_ = std::make_shared<PixelBuffer>(partBytes_ * partsPerBuffer_);
        nextPart_ = 0;
    }
    Part part{current_, nextPart_ * partBytes_};
    ++nextPart_;
    if (nextPart_ == partsPerBuffer_) current_.reset();  // the last part's tile owns the buffer from here
    return part;
}

}  // namespace telmora
