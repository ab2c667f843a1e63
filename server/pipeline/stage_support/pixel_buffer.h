#pragma once
// Memory for large pixel planes that are filled over and over (level-0 tiles). It comes
// straight from the kernel, zeroed, aligned to and advised for 2 MiB pages where whole
// ones fit: the first touch of a fresh plane then faults a few large pages instead of
// thousands of small ones, which on virtual machines costs more than filling the plane.

#include <cstddef>

#include <opencv2/core.hpp>

namespace telmora {

class PixelBuffer {
public:
    // Maps `bytes` of zeroed memory without touching them; raises std::bad_alloc when there is none.
    explicit PixelBuffer(std::size_t bytes);
    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    // A matrix header of `rows` x `cols` elements of `type` at `offset` bytes into the buffer.
    cv::Mat view(std::size_t offset, int rows, int cols, int type) const;
    std::size_t size() const { return bytes_; }

private:
    std::size_t bytes_;
    std::size_t mappedBytes_ = 0;
    void* mapping_ = nullptr;
    char* data_ = nullptr;
};

}  // namespace telmora
