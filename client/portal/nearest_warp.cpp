#include "client/portal/nearest_warp.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/affine_inverse.h"

namespace telmora {
namespace {

// cv::warpAffine's fixed-point coordinates: 10 fractional bits, rounded to nearest.
constexpr int kAbBits = 10;
constexpr int kAbScale = 1 << kAbBits;
constexpr int kRoundDelta = kAbScale / 2;

// Source index of each target index along one axis, as cv::warpAffine computes it for
// a coordinate `offset + scale * i`; -1 outside the source's `limit`.
std::vector<int> source_indices(double scale, double offset, int count, int limit, bool offset_first) {
    std::vector<int> indices(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        int fixed = 0;
        if (offset_first) {
            // The coordinate's part that varies along rows: one rounding of (scale * i + offset).
            fixed = cv::saturate_cast<int>((scale * i + offset) * kAbScale) + kRoundDelta;
        } else {
            // The part that varies along columns is rounded apart from the row's part.
            fixed = cv::saturate_cast<int>(offset * kAbScale) + kRoundDelta + cv::saturate_cast<int>(scale * i * kAbScale);
        }
        const int index = cv::saturate_cast<short>(fixed >> kAbBits);
        indices[static_cast<std::size_t>(i)] = static_cast<unsigned>(index) < static_cast<unsigned>(limit) ? index : -1;
    }
    return indices;
}

template <typename T>
void gather(const cv::Mat& source, cv::Mat& target, const std::vector<int>& columns, const std::vector<int>& rows,
            bool swapped) {
    for (int y = 0; y < target.rows; ++y) {
        T* out = target.ptr<T>(y);
        if (!swapped) {
            const int row = rows[static_cast<std::size_t>(y)];
            if (row < 0) {
                std::fill(out, out + target.cols, T(0));
                continue;
            }
            const T* in = source.ptr<T>(row);
            for (int x = 0; x < target.cols; ++x) {
                const int column = columns[static_cast<std::size_t>(x)];
                out[x] = column >= 0 ? in[column] : T(0);
            }
        } else {
            // Target rows pick the source column, target columns the source row.
            const int column = columns[static_cast<std::size_t>(y)];
            if (column < 0) {
                std::fill(out, out + target.cols, T(0));
                continue;
            }
            for (int x = 0; x < target.cols; ++x) {
                const int row = rows[static_cast<std::size_t>(x)];
                out[x] = row >= 0 ? source.at<T>(row, column) : T(0);
            }
        }
    }
}

}  // namespace

void warp_nearest(const cv::Mat& source, cv::Mat& target, const cv::Mat& to_target, cv::Size size) {
    const int type = source.type();
    cv::Mat forward;
    to_target.convertTo(forward, CV_64F);
    if ((type != CV_8UC1 && type != CV_32FC1) || forward.rows != 2 || forward.cols != 3 || source.empty() ||
        size.width <= 0 || size.height <= 0 || &source == &target) {
        cv::warpAffine(source, target, to_target, size, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
        return;
    }
    const std::array<double, 6> m = warp_inverse_map(forward);

    const bool keeps_axes = m[1] == 0.0 && m[3] == 0.0;
    const bool swaps_axes = m[0] == 0.0 && m[4] == 0.0;
    if (!keeps_axes && !swaps_axes) {
        cv::warpAffine(source, target, to_target, size, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
        return;
    }
    target.create(size, type);
    std::vector<int> columns;  // source column per target column (or per target row when swapped)
    std::vector<int> rows;     // source row per target row (or per target column when swapped)
    if (keeps_axes) {
        columns = source_indices(m[0], m[2], size.width, source.cols, false);
        rows = source_indices(m[4], m[5], size.height, source.rows, true);
    } else {
        columns = source_indices(m[1], m[2], size.height, source.cols, true);
        rows = source_indices(m[3], m[5], size.width, source.rows, false);
    }
    if (type == CV_8UC1) {
        gather<std::uint8_t>(source, target, columns, rows, swaps_axes && !keeps_axes);
    } else {
        gather<float>(source, target, columns, rows, swaps_axes && !keeps_axes);
    }
}

}  // namespace telmora
