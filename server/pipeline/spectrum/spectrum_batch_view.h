#pragma once
// What the tile planes read of a batch of spectrum rows. The matrices are shared
// headers onto the batch's own data (no copy), so a view is cheap to make per batch.

#include <vector>

#include <opencv2/core.hpp>

#include "server/pipeline/raw/prec_time.h"

namespace telmora {

struct SpectrumBatchView {
    cv::Mat power;             // float32 dB, one row per spectrum, columns ascending in frequency
    cv::Mat mask;              // 8-bit, 255 where the value is valid
    std::vector<cv::Mat> iq;   // complex float32 per polarisation, same shape (may be empty)
    PrecTime startTime;        // time of the first row
    double rowPeriod = 0.0;    // seconds per row
    double lowestFreqHz = 0.0; // frequency of column 0
    double bandwidthHz = 0.0;  // hertz spanned by all columns
};

}  // namespace telmora
