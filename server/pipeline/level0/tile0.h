#pragma once
// One level-0 spectrogram tile being filled: accumulated power (dB) and coverage of
// a rows x cols pixel grid (time down the rows, frequency along the columns).

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "server/pipeline/stage_support/pixel_buffer.h"
#include "server/pipeline/stage_support/pixel_buffer_parts.h"
#include "server/pipeline/raw/prec_time.h"

namespace telmora {

class Tile0 {
public:
    // Raises "gridT <= 0! {}" / "gridF <= 0! {}" for a grid that is not positive.
    Tile0(std::shared_ptr<spdlog::logger> logger, std::int64_t tz, std::int64_t fz, PrecTime gridT, double gridF,
          std::uint64_t rows, std::uint64_t cols);
    // As above, with its power and mask in `pixels` (untouched, rows x cols x 5 bytes).
    Tile0(std::shared_ptr<spdlog::logger> logger, std::int64_t tz, std::int64_t fz, PrecTime gridT, double gridF,
          std::uint64_t rows, std::uint64_t cols, PixelBufferParts::Part pixels);
    // The bytes a tile of rows x cols pixels holds: power, then mask.
    static std::size_t pixelBytes(std::uint64_t rows, std::uint64_t cols);

    // Sets the keys and bounds and clears power, mask and transform. The first reset of a
    // tile touches its memory for the first time, so tiles are best reset in parallel.
    void reset(std::int64_t ti, std::int64_t fi);
    // The two halves of reset: keys, bounds and transform, then the pixels (which another
    // thread may clear later, before it places anything on the tile).
    void assign(std::int64_t ti, std::int64_t fi);
    void clearPixels();

    // Where a batch lands on the tile: the add_result flag and, when the batch adds
    // pixels, the spectrum columns and the transform to warp them with.
    struct Placement {
        int result = 0;
        bool adds = false;
        cv::Range columns;
        cv::Matx23d transform;
    };
    // The bookkeeping half of addSpectrum for a batch of `rows` rows and `columns` columns:
    // checks, logs and the transform (also kept as transform()); raises as addSpectrum does.
    Placement plan(int rows, int columns, PrecTime t0, double f0, double duration, double bandwidth);
    // The pixel half: warps the planned columns of `power` and `mask` onto the tile and
    // accumulates them. Touches only the tile's pixels.
    void place(const cv::Mat& power, const cv::Mat& mask, const Placement& placement, cv::Mat& scratchPower,
               cv::Mat& scratchMask);

    // Warps `power` and `mask` (r rows x m columns, the batch's first rows) onto the tile
    // and accumulates them; `scratchPower`/`scratchMask` are reused warp targets.
    // `t0` is the batch start, `f0` its lowest frequency, `duration` the time the r rows
    // span and `bandwidth` the hertz the m columns span. Returns an add_result flag.
    int addSpectrum(const cv::Mat& power, const cv::Mat& mask, cv::Mat& scratchPower, cv::Mat& scratchMask,
                    PrecTime t0, double f0, double duration, double bandwidth);

    std::int64_t ti() const { return ti_; }
    std::int64_t fi() const { return fi_; }
    std::int64_t tz() const { return tz_; }
    std::int64_t fz() const { return fz_; }
    PrecTime startTime() const { return startTime_; }
    PrecTime endTime() const { return endTime_; }
    double startFrequency() const { return startFreq_; }
    double endFrequency() const { return endFreq_; }
    const cv::Mat& power() const { return power_; }
    const cv::Mat& mask() const { return mask_; }
    const cv::Mat& transform() const { return transform_; }

private:
    std::int64_t ti_;
    std::int64_t fi_;
    std::int64_t tz_;
    std::int64_t fz_;
    PrecTime gridT_;
    double gridF_;
    std::uint64_t rows_;
    std::uint64_t cols_;
    PrecTime startTime_;
    double startFreq_ = 0.0;
    PrecTime endTime_;
    double endFreq_ = 0.0;
    std::shared_ptr<spdlog::logger> logger_;
    PixelBufferParts::Part pixels_;  // power, then mask
    bool pixelsZero_ = true;  // fresh memory is zeroed already
    cv::Mat power_;
    cv::Mat mask_;
    cv::Mat transform_;
};

}  // namespace telmora
