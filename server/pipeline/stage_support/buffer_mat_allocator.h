#pragma once
// The bookkeeping of an OpenCV matrix allocator (steps, sizes, ownership records) around
// a buffer source of one's own: subclasses say only where buffers come from and go to.

#include <cstddef>

#include <opencv2/core.hpp>

namespace telmora {

class BufferMatAllocator : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, std::size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override;
    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override;
    void deallocate(cv::UMatData* u) const override;

protected:
    // A buffer of at least one byte and `bytes` bytes, or null when there is no memory.
    virtual void* obtain(std::size_t bytes) const = 0;
    // Gives back a buffer `obtain(bytes)` returned.
    virtual void release(void* data, std::size_t bytes) const = 0;
};

}  // namespace telmora
