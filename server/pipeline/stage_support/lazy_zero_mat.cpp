#include "server/pipeline/stage_support/lazy_zero_mat.h"

#include <cstdlib>

#include "server/pipeline/stage_support/buffer_mat_allocator.h"

namespace telmora {

namespace {

// Memory from calloc: large blocks are fresh pages the system already zeroed, so nothing is
// written up front.
class CallocAllocator : public BufferMatAllocator {
protected:
    void* obtain(std::size_t bytes) const override { return std::calloc(bytes == 0 ? 1 : bytes, 1); }
    void release(void* data, std::size_t) const override { std::free(data); }
};

CallocAllocator& calloc_allocator() {
    static CallocAllocator allocator;
    return allocator;
}

}  // namespace

cv::Mat lazy_zeros(int rows, int cols, int type) {
    cv::Mat m;
    m.allocator = &calloc_allocator();
    m.create(rows, cols, type);
    return m;
}

}  // namespace telmora
