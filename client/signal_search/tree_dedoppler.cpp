#include "client/signal_search/tree_dedoppler.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace telmora {
namespace {

constexpr std::int64_t kLane = 8;
// Eight floats as one value: the AVX2 clone below adds them in one instruction.
typedef float Lane __attribute__((vector_size(kLane * sizeof(float))));

std::int64_t bit_reverse(std::int64_t value, int bits) {
    std::int64_t reversed = 0;
    for (int b = 0; b < bits; ++b) reversed |= ((value >> b) & 1) << (bits - 1 - b);
    return reversed;
}

// Drifts 2j and 2j + 1 of a block from drift j of its halves a (first) and b (second):
// a[f] := a[f] + b[f + j] for f < first_count, b[f] := a[f] + b[f + j + 1] for f <
// second_count (first_count - 1, or 0 when drift 2j + 1 is not needed). b is read ahead of
// where it is written, so each lane is loaded whole before it is stored.
__attribute__((target_clones("avx2", "default"))) void combine(float* a, float* b, std::int64_t shift,
                                                              std::int64_t first_count, std::int64_t second_count) {
    std::int64_t f = 0;
    // Lanes are copied in and out with memcpy: unaligned, and no lane crosses a call.
    for (; f + kLane <= second_count; f += kLane) {
        Lane first;
        Lane same;
        Lane next;
        std::memcpy(&first, a + f, sizeof first);
        std::memcpy(&same, b + f + shift, sizeof same);
        std::memcpy(&next, b + f + shift + 1, sizeof next);
        same += first;
        next += first;
        std::memcpy(a + f, &same, sizeof same);
        std::memcpy(b + f, &next, sizeof next);
    }
    for (; f < second_count; ++f) {
        const float first = a[f];
        a[f] = first + b[f + shift];
        b[f] = first + b[f + shift + 1];
    }
    for (; f + kLane <= first_count; f += kLane) {
        Lane first;
        Lane same;
        std::memcpy(&first, a + f, sizeof first);
        std::memcpy(&same, b + f + shift, sizeof same);
        same += first;
        std::memcpy(a + f, &same, sizeof same);
    }
    for (; f < first_count; ++f) a[f] += b[f + shift];
}

}  // namespace

namespace {

std::int64_t checked_rows(std::int64_t rows) {
    if (rows < 2 || (rows & (rows - 1)) != 0)
        throw std::invalid_argument(fmt::format("Tree de-Doppler rows {} is not a power of two from 2 on", rows));
    return rows;
}

}  // namespace

TreeDedoppler::TreeDedoppler(std::int64_t rows, std::int64_t max_width)
    : rows_(checked_rows(rows)),
      levels_(0),
      stride_((std::max<std::int64_t>(max_width, 1) + kLane - 1) / kLane * kLane),
      // One lane more than the widest block, so that a lane read past a row's last column stays in the buffer.
      buffer_(static_cast<std::size_t>(rows_ * stride_ + kLane) * sizeof(float)),
      data_(reinterpret_cast<float*>(buffer_.view(0, 1, 1, CV_32FC1).data)) {
    while ((std::int64_t{1} << levels_) < rows) ++levels_;
}

void TreeDedoppler::begin(std::int64_t width, std::int64_t max_drift) {
    if (width < 1 || width > stride_ || max_drift < 0 || max_drift >= rows_)
        throw std::invalid_argument(fmt::format("Tree de-Doppler block of {} columns and drift {} does not fit {} x {}",
                                                width, max_drift, rows_, stride_));
    width_ = width;
    max_drift_ = max_drift;
}

bool TreeDedoppler::run(const std::atomic<bool>* cancel) {
    for (int level = 1; level <= levels_; ++level) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return false;
        const std::int64_t block = std::int64_t{1} << level;
        const std::int64_t half = block / 2;
        // Drifts needed of this level's blocks, and of their halves.
        const std::int64_t drifts = max_drift_ >> (levels_ - level);
        const std::int64_t half_drifts = drifts >> 1;
        for (std::int64_t first_row = 0; first_row < rows_; first_row += block) {
            for (std::int64_t j = 0; j <= half_drifts; ++j) {
                const std::int64_t place = first_row + bit_reverse(j, level - 1);
                float* a = data_ + place * stride_;
                float* b = data_ + (place + half) * stride_;
                const std::int64_t first_count = std::max<std::int64_t>(0, width_ - 2 * j);
                const std::int64_t second_count =
                    2 * j + 1 <= drifts ? std::max<std::int64_t>(0, width_ - 2 * j - 1) : 0;
                combine(a, b, j, first_count, second_count);
            }
        }
    }
    return true;
}

const float* TreeDedoppler::sums(std::int64_t drift) const {
    return data_ + bit_reverse(drift, levels_) * stride_;
}

std::int64_t TreeDedoppler::path_offset(std::int64_t drift, std::int64_t rows, std::int64_t row) {
    std::int64_t offset = 0;
    while (rows > 1) {
        const std::int64_t half = rows / 2;
        if (row >= half) {
            offset += (drift + 1) >> 1;
            row -= half;
        }
        drift >>= 1;
        rows = half;
    }
    return offset;
}

}  // namespace telmora
