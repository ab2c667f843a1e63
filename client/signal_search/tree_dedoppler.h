#pragma once
// Sums of power along every straight path through a block of rows (time) x columns
// (frequency), by the tree de-Doppler method: a block of n rows is two blocks of n/2
// rows, and a path of drift k over the block is a path of drift k/2 (rounded down) over
// each half, the second half starting (k + 1)/2 columns further. So every path of drift
// 0 .. K bins over the block and every start column is summed in about log2(n) x (K + n)
// additions per column, against n x K for summing each path on its own. The tree's paths
// keep within two columns of the straight line between their ends.
//
// The sums are computed in place, one buffer of rows x width floats; drift k's sums end in
// row bitreverse(k). Positive drifts only: a block searched for falling frequencies is
// filled mirrored.

#include <atomic>
#include <cstdint>

#include "server/pipeline/stage_support/pixel_buffer.h"

namespace telmora {

class TreeDedoppler {
public:
    // `rows` a power of two from 2 on; blocks of at most `max_width` columns.
    TreeDedoppler(std::int64_t rows, std::int64_t max_width);

    std::int64_t rows() const { return rows_; }
    std::int64_t width() const { return width_; }
    std::int64_t max_drift() const { return max_drift_; }

    // Starts a block of `width` columns (at most the maximum) whose paths drift by at most
    // `max_drift` columns over the block (at most rows - 1); then fill every input row.
    void begin(std::int64_t width, std::int64_t max_drift);
    float* input_row(std::int64_t row) { return data_ + row * stride_; }

    // Sums every path; false when `cancel` was raised between two levels of the tree.
    bool run(const std::atomic<bool>* cancel = nullptr);

    // After run: the sums of the paths of drift k starting at columns 0 .. width - 1 - k.
    const float* sums(std::int64_t drift) const;

    // The column, relative to its start, of the tree's path of drift k at row t of n rows.
    static std::int64_t path_offset(std::int64_t drift, std::int64_t rows, std::int64_t row);

private:
    std::int64_t rows_;
    int levels_;
    std::int64_t stride_;
    std::int64_t width_ = 0;
    std::int64_t max_drift_ = 0;
    // Straight from the kernel on large pages: a worker's buffer is tens of megabytes, and
    // faulting it in by small pages costs more on a virtual machine than the sums.
    PixelBuffer buffer_;
    float* data_;
};

}  // namespace telmora
