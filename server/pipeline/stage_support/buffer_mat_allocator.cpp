/*
 * Works out strides and total size for a matrix, takes its memory from the subclass's obtain or
 * from the caller, and records both in a UMatData that deallocate later uses to decide what goes
 * back to release.
 */
#include "server/pipeline/stage_support/buffer_mat_allocator.h"

#include <memory>

namespace telmora {

cv::UMatData* BufferMatAllocator::allocate(int dims, const int* sizes, int type, void* data0, std::size_t* step,
                                           cv::AccessFlag, cv::UMatUsageFlags) const {
    std::size_t total = CV_ELEM_SIZE(type);
    // Strides grow from the last dimension outwards: 3 x 5 floats give step[1] = 4, step[0] = 20
    // and a total of 60 bytes.
    for (int i = dims - 1; i >= 0; --i) {
        if (step != nullptr) {
            if (data0 != nullptr && step[i] != cv::Mat::AUTO_STEP) {
                CV_Assert(total <= step[i]);
                total = step[i];
            } else {
                step[i] = total;
            }
        }
        total *= static_cast<std::size_t>(sizes[i]);
    }
    void* data = data0 != nullptr ? data0 : obtain(total);
    if (data == nullptr) CV_Error(cv::Error::StsNoMem, "Failed to allocate a matrix");
    // OpenCV takes ownership of the record and hands it back to deallocate.
    auto u = std::make_unique<cv::UMatData>(this);
    u->data = u->origdata = static_cast<uchar*>(data);
    // Handed to release later, where a subclass may choose its way of freeing by the size.
    u->size = total;
    if (data0 != nullptr) u->flags |= cv::UMatData::USER_ALLOCATED;
    return u.release();
}

bool BufferMatAllocator::allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const { return u != nullptr; }

void BufferMatAllocator::deallocate(cv::UMatData* u) const {
    if (u == nullptr) return;
    std::unique_ptr<cv::UMatData> owned(u);
    CV_Assert(u->urefcount == 0 && u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) release(u->origdata, u->size);
    u->origdata = nullptr;
}

}  // namespace telmora
