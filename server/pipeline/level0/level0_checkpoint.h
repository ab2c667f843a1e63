#pragma once
// The stage-1 checkpoint record: everything the stage-1 tiler needs to continue where
// it stopped. The tiler fills one for every save and receives one from a restore.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "server/pipeline/raw/prec_time.h"

namespace telmora {

struct Level0CheckpointInfo {
    // The matrices are deep-copied, never shared with the caller.
    Level0CheckpointInfo(bool groupComplete, std::uint64_t groupIndex, std::uint64_t firstActiveFreqInd,
                         std::uint64_t passTileCount, std::uint64_t currentTimeIndex, bool passComplete,
                         double progress, std::uint64_t blockSampleOffset, PrecTime startTime, double minFreqHz,
                         std::uint64_t numActiveChannels, const cv::Mat& spectra = cv::Mat(),
                         const std::vector<cv::Mat>& iqSpectra = {});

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
    // Exactly the rows of the unfinished batch that a restore adds again (float32 dB,
    // one row per spectrum); empty when there are none.
    cv::Mat spectra;
    // The same rows of the batch's complex spectra, one matrix per polarisation; empty
    // without IQ tiles.
    std::vector<cv::Mat> iqSpectra;
    // Rows the pass had computed, kept only when the job limits them (0 otherwise).
    std::uint64_t rowsComputed = 0;
    std::uint64_t fileIndex = 0;   // reader position, set by the restore
    std::uint64_t blockIndex = 0;
};

}  // namespace telmora
