/*
 * Builds a snapshot that stays unchanged while the caller goes on reusing its matrices, by cloning
 * the pixel data it is given.
 */
#include "server/pipeline/level0/level0_checkpoint.h"

namespace telmora {

// The argument order differs from the field order: currentTimeIndex comes before passComplete here
// but after it in the struct. Integers and bool convert implicitly, so a swapped pair still
// compiles.
Level0CheckpointInfo::Level0CheckpointInfo(bool groupComplete, std::uint64_t groupIndex,
                                           std::uint64_t firstActiveFreqInd, std::uint64_t passTileCount,
                                           std::uint64_t currentTimeIndex, bool passComplete, double progress,
                                           std::uint64_t blockSampleOffset, PrecTime startTime, double minFreqHz,
                                           std::uint64_t numActiveChannels, const cv::Mat& spectra,
                                           const std::vector<cv::Mat>& iqSpectra)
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
      spectra(spectra.clone()) {
    // Copying a cv::Mat, or a vector of them, shares the pixels, so each matrix is cloned on its
    // own.
    this->iqSpectra.reserve(iqSpectra.size());
    for (const auto& matrix : iqSpectra) this->iqSpectra.push_back(matrix.clone());
}

}  // namespace telmora
