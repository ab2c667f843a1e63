#include "server/pipeline/stage_support/pixel_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

namespace telmora {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

}  // namespace

PixelBuffer::PixelBuffer(std::size_t bytes) : bytes_(bytes) {
    const std::size_t used = round_up(bytes == 0 ? 1 : bytes, kLargePage);
    // One large page more, so that the data can start on a large-page boundary.
    mappedBytes_ = used + kLargePage;
    mapping_ = mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw std::bad_alloc();
    }
    const auto address = reinterpret_cast<std::uintptr_t>(mapping_);
    data_ = static_cast<char*>(mapping_) + (round_up(address, kLargePage) - address);
    // Only advice: where the kernel offers no large pages the buffer works with small ones.
    // A tail shorter than a large page stays on small pages, so the buffer never holds
    // more memory than asked for.
    const std::size_t large = bytes / kLargePage * kLargePage;
    if (large != 0) (void)madvise(data_, large, MADV_HUGEPAGE);
}

PixelBuffer::~PixelBuffer() {
    if (mapping_ != nullptr) munmap(mapping_, mappedBytes_);
}

cv::Mat PixelBuffer::view(std::size_t offset, int rows, int cols, int type) const {
    const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * CV_ELEM_SIZE(type);
    if (rows < 0 || cols < 0 || offset + bytes > bytes_) {
        throw std::runtime_error(
            fmt::format("A {} x {} plane at offset {} does not fit in a pixel buffer of {} bytes", rows, cols, offset,
                        bytes_));
    }
    return cv::Mat(rows, cols, type, data_ + offset);
}

}  // namespace telmora
