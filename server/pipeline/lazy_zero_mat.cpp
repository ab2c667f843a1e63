#include "server/pipeline/lazy_zero_mat.h"

#include <cstdlib>
#include <memory>

namespace telmora {

namespace {

// OpenCV's standard allocator, except that memory comes from calloc: large blocks are fresh
// pages the system already zeroed, so nothing is written up front.
class CallocAllocator : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, std::size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
        std::size_t total = CV_ELEM_SIZE(type);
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
        void* data = data0 != nullptr ? data0 : std::calloc(total == 0 ? 1 : total, 1);
        if (data == nullptr) CV_Error(cv::Error::StsNoMem, "Failed to allocate a zero-filled matrix");
        // OpenCV takes ownership of the record and hands it back to deallocate.
        auto u = std::make_unique<cv::UMatData>(this);
        u->data = u->origdata = static_cast<uchar*>(data);
        u->size = total;
        if (data0 != nullptr) u->flags |= cv::UMatData::USER_ALLOCATED;
        return u.release();
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override {
        if (u == nullptr) return;
        std::unique_ptr<cv::UMatData> owned(u);
        CV_Assert(u->urefcount == 0 && u->refcount == 0);
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) std::free(u->origdata);
        u->origdata = nullptr;
    }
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
