#include "server/pipeline/huge_page_mat.h"

#include <sys/mman.h>

#include <cstdint>
#include <memory>

namespace telmora {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mapped_size(std::size_t total) { return (total + kHugePage - 1) / kHugePage * kHugePage; }

// A mapping of whole huge pages starting on a huge-page boundary, or null.
void* map_huge(std::size_t size) {
    const std::size_t padded = size + kHugePage;
    void* raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    // Give back the parts before and after the aligned range.
    if (aligned > start) munmap(raw, aligned - start);
    const std::size_t after = start + padded - (aligned + size);
    if (after > 0) munmap(reinterpret_cast<void*>(aligned + size), after);
    auto* data = reinterpret_cast<void*>(aligned);
    madvise(data, size, MADV_HUGEPAGE);  // advice only: small pages still work
    return data;
}

// OpenCV's standard allocator, except that buffers of a huge page or more are mapped on
// their own, aligned and advised to use huge pages.
class HugePageAllocator : public cv::MatAllocator {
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
        void* data = data0;
        if (data == nullptr) {
            data = total >= kHugePage ? map_huge(mapped_size(total)) : cv::fastMalloc(total == 0 ? 1 : total);
        }
        if (data == nullptr) CV_Error(cv::Error::StsNoMem, "Failed to allocate a matrix on huge pages");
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
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            if (u->size >= kHugePage) {
                munmap(u->origdata, mapped_size(u->size));
            } else {
                cv::fastFree(u->origdata);
            }
        }
        u->origdata = nullptr;
    }
};

HugePageAllocator& huge_page_allocator() {
    static HugePageAllocator allocator;
    return allocator;
}

}  // namespace

void use_huge_pages(cv::Mat& m) {
    CV_Assert(m.u == nullptr);
    m.allocator = &huge_page_allocator();
}

}  // namespace telmora
