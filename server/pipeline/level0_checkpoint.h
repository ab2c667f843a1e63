#pragma once
// The stage-1 checkpoint record: everything the stage-1 tiler needs to continue where
// it stopped. The tiler fills one for every save and receives one from a restore.
// Also the conversions between batch matrices and the raw element bytes that the
// checkpoint table stores.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "server/pipeline/prec_time.h"

namespace telmora {

struct Level0CheckpointInfo {
    // The matrices are deep-copied, never shared with the caller. `batchRowCount` is the
    // number of leading rows of `spectra` (and of each `iqSpectra` matrix) that belong to
    // the unfinished batch and are added again on restore; 0 when none are. Raises
    // std::runtime_error when it exceeds the rows of a given matrix, or when it is not
    // 0 without `spectra`.
    Level0CheckpointInfo(bool groupComplete, std::uint64_t groupIndex, std::uint64_t firstActiveFreqInd,
                         std::uint64_t passTileCount, std::uint64_t currentTimeIndex, bool passComplete,
                         double progress, std::uint64_t blockSampleOffset, PrecTime startTime, double minFreqHz,
                         std::uint64_t numActiveChannels, std::uint64_t batchRowCount = 0,
                         const cv::Mat& spectra = cv::Mat(), const std::vector<cv::Mat>& iqSpectra = {});

    bool groupComplete;
    std::uint64_t groupIndex;
    std::uint64_t firstActiveFreqInd;
    std::uint64_t passTileCount;
    bool passComplete;
    std::uint64_t currentTimeIndex;
    double progress;
    std::uint64_t blockSampleOffset;
    PrecTime startTime;
    double minFreqHz;
    std::uint64_t numActiveChannels;
    cv::Mat spectra;                  // float32 batch rows x columns; empty when none
    std::vector<cv::Mat> iqSpectra;   // complex float32 per polarisation; empty without IQ tiles
    std::uint64_t batchRowCount;      // rows of the unfinished batch to add again
    std::uint64_t fileIndex = 0;      // reader position, set by the restore
    std::uint64_t blockIndex = 0;
};

// Copies the matrix's elements, row-major and without header, into `buffer` (resized;
// its capacity is reused from call to call). An empty matrix gives an empty buffer.
void matrix_to_bytes(const cv::Mat& matrix, std::vector<std::uint8_t>& buffer);

// Builds a matrix of `rows` rows and elements of `type` (CV_32FC1 or CV_32FC2) from raw
// element bytes, copying them. Raises std::runtime_error naming `what` when `rows` is 0
// or the byte count is not a whole number of rows of whole elements.
cv::Mat matrix_from_bytes(const std::uint8_t* data, std::size_t size, std::uint64_t rows, int type, const char* what);

}  // namespace telmora
