/*
 * Copies checkpoint state into a record that owns its matrices, and converts matrices to and from
 * bare element bytes. The constructor checks the saved row count against each matrix before
 * cloning it. The two conversions undo each other only when the reader supplies the original row
 * count and element type, because the bytes carry neither.
 */
#include "server/pipeline/level0_checkpoint.h"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace telmora {

Level0CheckpointInfo::Level0CheckpointInfo(bool groupComplete, std::uint64_t groupIndex,
                                           std::uint64_t firstActiveFreqInd, std::uint64_t passTileCount,
                                           std::uint64_t currentTimeIndex, bool passComplete, double progress,
                                           std::uint64_t blockSampleOffset, PrecTime startTime, double minFreqHz,
                                           std::uint64_t numActiveChannels, std::uint64_t batchRowCount,
                                           const cv::Mat& spectra, const std::vector<cv::Mat>& iqSpectra)
    : groupComplete(groupComplete),
      groupIndex(groupIndex),
      firstActiveFreqInd(firstActiveFreqInd),
      passTileCount(passTileCount),
      passComplete(passComplete),
      currentTimeIndex(currentTimeIndex),
      progress(progress),
      blockSampleOffset(blockSampleOffset),
      startTime(startTime),
      minFreqHz(minFreqHz),
      numActiveChannels(numActiveChannels),
      spectra(spectra.clone()),
      batchRowCount(batchRowCount) {
    if (batchRowCount > static_cast<std::uint64_t>(spectra.rows)) {
        throw std::runtime_error(
            fmt::format("Checkpoint batch of {} rows cannot hold {} saved rows", spectra.rows, batchRowCount));
    }
    // The parameter hides the member of the same name, so `this->` selects the member while the
    // loop below reads the caller's list.
    this->iqSpectra.reserve(iqSpectra.size());
    for (const auto& matrix : iqSpectra) {
        if (batchRowCount > static_cast<std::uint64_t>(matrix.rows)) {
            throw std::runtime_error(
                fmt::format("Checkpoint IQ batch of {} rows cannot hold {} saved rows", matrix.rows, batchRowCount));
        }
        this->iqSpectra.push_back(matrix.clone());
    }
}

void matrix_to_bytes(const cv::Mat& matrix, std::vector<std::uint8_t>& buffer) {
    // elemSize() spans all channels: 3 columns of CV_32FC2 make rows of 24 bytes.
    const std::size_t rowBytes = matrix.cols * matrix.elemSize();
    buffer.resize(rowBytes * static_cast<std::size_t>(matrix.rows));
    // Copied row by row because a matrix that views part of another has gaps between its rows;
    // ptr(r) steps over them.
    for (int r = 0; r < matrix.rows; ++r) std::memcpy(buffer.data() + r * rowBytes, matrix.ptr(r), rowBytes);
}

cv::Mat matrix_from_bytes(const std::uint8_t* data, std::size_t size, std::uint64_t rows, int type,
                          const char* what) {
    const std::size_t element = CV_ELEM_SIZE(type);
    // Testing for zero rows first keeps the modulo from dividing by zero. With 2 rows of 8-byte
    // elements, 48 bytes give 3 columns, while 40 bytes leave a remainder of 8 and raise.
    if (rows == 0 || size % (rows * element) != 0) {
        throw std::runtime_error(
            fmt::format("Checkpoint {} of {} bytes is not {} whole rows of {}-byte elements", what, size, rows, element));
    }
    const auto cols = static_cast<int>(size / (rows * element));
    cv::Mat matrix(static_cast<int>(rows), cols, type);
    // A newly allocated matrix is continuous, so one copy fills it. Zero bytes pass the check
    // above and give zero columns, with nothing to copy.
    if (size > 0) std::memcpy(matrix.data, data, size);
    return matrix;
}

}  // namespace telmora
