#include "server/pipeline/stage_support/huge_page_mat.h"

#include <sys/mman.h>

#include <cstdint>

#include "server/pipeline/stage_support/buffer_mat_allocator.h"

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

// Buffers of a huge page or more are mapped on their own, aligned and advised to use huge
// pages; smaller ones come from OpenCV's standard allocation.
class HugePageAllocator : public BufferMatAllocator {
protected:
    void* obtain(std::size_t bytes) const override {
        return bytes >= kHugePage ? map_huge(mapped_size(bytes)) : cv::fastMalloc(bytes == 0 ? 1 : bytes);
    }
    void release(void* data, std::size_t bytes) const override {
        if (bytes >= kHugePage) {
            munmap(data, mapped_size(bytes));
        } else {
            cv::fastFree(data);
        }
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
