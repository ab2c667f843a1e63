// The IQ assembler's extraction: cuts requested bounds out of the committed plane and
// turns each region's band of bins back into a stream of baseband samples.

#include <chrono>
#include <cmath>
#include <complex>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "client/frontend/iq_proc_sinks/pfb_resampler.h"
#include "client/portal/iq_assembler.h"
#include "common/fft_window.h"

namespace telmora {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// Rounds down and gives inputs that a cast cannot take a defined result: NaN and values beyond 64
// bits, on either side, come back as the smallest integer. The test is written as a negated range
// check because NaN makes both comparisons false.
std::int64_t floor_to_int(double value) {
    const double floored = std::floor(value);
    if (!(floored >= -9223372036854775808.0 && floored < 9223372036854775808.0)) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(floored);
}

// Swaps the two halves of every row, so 0 Hz of the band's centre comes first.
cv::Mat swap_row_halves(const cv::Mat& m) {
    // With 8 columns, columns 4 to 7 move to the front and 0 to 3 to the back. The result is a new
    // matrix, so the committed plane the cut refers to stays unchanged.
    const int half = m.cols / 2;
    cv::Mat swapped(m.rows, m.cols, m.type());
    m.colRange(0, half).copyTo(swapped.colRange(m.cols - half, m.cols));
    m.colRange(half, m.cols).copyTo(swapped.colRange(0, m.cols - half));
    return swapped;
}

}  // namespace

// The state changes under the mutex so that a waiter testing it under the same mutex cannot miss
// the wakeup. A reset to kExtractionNone also notifies, so a waiter has to test the state again
// after waking.
void IQAssembler::finish_extraction(std::int32_t state) {
    {
        std::lock_guard lock(extraction_state_mutex_);
        extraction_state_ = state;
    }
    extraction_cv_.notify_all();
}

// Failure comes back from extract_generic through the state alone, hence the check before `ready`
// is set. `ready` goes up before the state turns to done, so whoever sees kExtractionDone finds
// the output already marked.
void IQAssembler::extract_iq(const PortalBounds& bounds, ExtractedIQ& out, std::int64_t timeout_ms) {
    extract_generic(bounds, out, 0.0, 1.0, timeout_ms);
    if (extraction_state_ == kExtractionFailed) return;
    out.ready = true;
    finish_extraction(kExtractionDone);
}

void IQAssembler::extract_generic(const PortalBounds& b, ExtractedIQ& out, double shift, double scale,
                                  std::int64_t timeout_ms) {
    finish_extraction(kExtractionNone);
    out.ready = false;
    const double output_rate = (b.freq_max - b.freq_min) * scale;
    // A 10000 Hz band over 0.5 s gives 5000 samples at scale 1 and 10000 at scale 2; a fraction is
    // cut off. Empty, reversed, NaN or infinite spans give 0, since casting such values to an
    // unsigned integer is not defined.
    const double wanted = (b.time_max - b.time_min) * output_rate;
    const std::uint64_t n = wanted > 0.0 && std::isfinite(wanted) ? static_cast<std::uint64_t>(wanted) : 0;
    logger_->debug("Freq scale: {}, shift: {}", scale, shift);
    logger_->debug("Num samples: {}", n);

    const auto start = std::chrono::steady_clock::now();
    // Apart from the waits below, which release it, this lock is held until the function returns,
    // so extractions on one assembler run one after another.
    std::unique_lock extraction_lock(extraction_mutex_);
    std::shared_ptr<IQPlane> plane;
    IQPlaneContent* content = nullptr;
    // Each turn starts afresh with the active plane, because the one seen before a wait may have
    // been replaced by the time of the wakeup. A missing plane or a failed lock is retried until
    // the time is up; an exception ends the extraction at once.
    for (;;) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms)) {
            logger_->warn("extract_generic: Timed out waiting for plane");
            finish_extraction(kExtractionFailed);
            return;
        }
        try {
            plane = plane_buffer_->get_active_plane();
        } catch (const std::exception& e) {
            logger_->error("extract_generic: {}", e.what());
            finish_extraction(kExtractionFailed);
            return;
        }
        if (!plane) {
            logger_->debug("extract_generic: Unable to get active plane");
            plane_ready_cv_.wait_for(extraction_lock, std::chrono::milliseconds(timeout_ms));
            continue;
        }
        // A non-null result means the content is now locked, so each return after this point has
        // to unlock it first.
        content = plane->lock_and_get_immutable_content();
        if (content == nullptr) {
            logger_->debug("extract_generic: Unable to lock plane buffer");
            plane_ready_cv_.wait_for(extraction_lock, std::chrono::milliseconds(timeout_ms));
            continue;
        }
        break;
    }

    // This compares with the outer box around all regions, so bounds lying in a gap between
    // regions still pass; the uncovered share reports such gaps.
    if (!content->contains(b)) {
        logger_->warn("extract_generic: buffer is not for requested bounds.");
        logger_->debug("Requested: {}, Content freq: {}-{} time: {}-{}", b.to_string(), content->freq_min,
                       content->freq_max, content->time_min, content->time_max);
        plane->unlock_content();
        finish_extraction(kExtractionFailed);
        return;
    }
    extraction_uncovered_share_ = content->uncovered_share(b, record());
    logger_->debug("extract_generic: Plane buffer locked. {} slices", content->regions.size());
    logger_->debug("Bounds = {}", b.to_string());

    out.time_min = b.time_min;
    out.time_max = b.time_max;
    out.freq_min = b.freq_min;
    out.freq_max = b.freq_max;
    out.bandwidth = b.freq_max - b.freq_min;
    out.center_freq = (b.freq_min + b.freq_max) * 0.5;
    out.start_time = PrecTime(b.time_min);
    // Both channels start as silence of the full length and every region adds its part, so time or
    // frequency without data stays zero and regions sharing the bounds are summed.
    out.channels.assign(2, IQSamples(n, std::complex<float>(0.0f, 0.0f)));

    const TMCMetadata& r = record();
    // A row is one analysis frame (tile height rows per gridSec), a column one bin
    // (tile width columns per gridHz).
    const double row_seconds = r.gridSec / static_cast<double>(r.tileSize.height);
    const double bin_hz = r.gridHz / static_cast<double>(r.tileSize.width);
    try {
        for (std::size_t k = 0; k < content->regions.size(); ++k) {
            const IQRegion& region = content->regions[k];
            const FrontEndSetting& s = r.frontEndSettings[region.fes];
            const Range& c = s.channelsHz[region.ci];
            // A region whose time origin is not known yet falls back to the start of its front end
            // setting. IQPlaneContent::set_slices applies the same rule; if the two differed, the
            // cut would come from the wrong rows.
            const double origin = std::isnan(region.time_origin) ? s.timeSec.min : region.time_origin;
            logger_->debug("Slice: {}", region.to_string());
            // Tile indices are inclusive, hence the +1 for the end. With gridSec 5, origin 10 and
            // tiles 2 to 3, the region runs from 20 to 30 s.
            const double t0 = static_cast<double>(region.ti_from) * r.gridSec + origin;
            const double t1 = static_cast<double>(region.ti_to + 1) * r.gridSec + origin;
            const double f0 = static_cast<double>(region.fi_from) * r.gridHz + c.min;
            const double f1 = static_cast<double>(region.fi_to + 1) * r.gridHz + c.min;
            logger_->debug("Slice time: {} to {} secs", t0, t1);
            logger_->debug("Slice freq: {} to {} Hz", f0, f1);
            if (t1 < b.time_min) {
                logger_->debug("Bounds time.min > slice time.max");
                continue;
            }
            if (t0 > b.time_max) {
                logger_->debug("Bounds time.max < slice time.min");
                continue;
            }
            if (f1 < b.freq_min) {
                logger_->debug("Bounds freq.min > slice freq.max");
                continue;
            }
            if (f0 > b.freq_max) {
                logger_->debug("Bounds freq.max < slice freq.min");
                continue;
            }
            logger_->trace("Bounds overlap slice");

            const cv::Mat& pol0 = content->region_data[k][0];
            const std::int64_t region_rows = pol0.rows;
            const std::int64_t region_cols = pol0.cols;
            // Positions become row and column indices inside the region, with the upper row
            // exclusive. For rows of 0.01 s and bounds 0.025 to 0.098 s after t0, r0 is 2 and r1
            // is 9, so rows 2 to 8 are cut.
            std::int64_t r0 = floor_to_int((b.time_min - t0) / row_seconds);
            std::int64_t r1 = floor_to_int((b.time_max - t0) / row_seconds);
            std::int64_t c0 = floor_to_int((b.freq_min - f0) / bin_hz);
            std::int64_t c1 = floor_to_int((b.freq_max - f0) / bin_hz);
            logger_->debug("Bounds tbin: {} to {}", r0, r1);
            logger_->debug("Bounds fbin pre round: {} to {}", c0, c1);
            // Rows outside the region hold no samples; the resampler fills the span with zeros.
            r0 = std::max<std::int64_t>(r0, 0);
            r1 = std::min<std::int64_t>(r1, region_rows);
            // The columns widen to multiples of 4 so that the quarter and half of a frame used
            // below are whole numbers. Columns 10 to 21 become 8 to 24, which is 16 columns; an
            // upper index already divisible by 4 still gains 4, unless the region ends first.
            c0 = std::max<std::int64_t>(c0 - c0 % 4, 0);
            c1 = std::min<std::int64_t>(region_cols, c1 - c1 % 4 + 4);
            const double f_lo = static_cast<double>(c0) * bin_hz + f0;
            const double f_hi = static_cast<double>(c1) * bin_hz + f0;
            // The kept middle half of a frame starts a quarter frame (half a row) after the frame.
            const double ts = static_cast<double>(r0) * row_seconds + t0 + row_seconds * 0.5;
            logger_->debug("Bounds fbin post round: {} to {} --> {} to {} Hz", c0, c1, f_lo, f_hi);
            const std::int64_t rows = r1 - r0;
            const std::int64_t cols = c1 - c0;
            logger_->debug("Bounds size: {}x{}", rows, cols);
            // A region that only touches the bounds in time passes the tests above and ends here
            // with no rows. Skipping it is not a failure; its share of the output stays zero.
            if (rows < 1 || cols < 1) {
                logger_->debug("Bounds size is zero");
                continue;
            }
            const cv::Rect cut(static_cast<int>(c0), static_cast<int>(r0), static_cast<int>(cols), static_cast<int>(rows));
            const int n_cols = static_cast<int>(cols);
            const cv::Mat window = make_fft_window(n_cols, 1, kWindowHann, false);
            std::vector<float> inverse(static_cast<std::size_t>(cols));
            // Multiplying by the inverse takes the window's taper out of a frame. A Hann window
            // falls to zero at its ends, hence the guard against dividing by zero, and is still
            // about half its peak at the quarter points, so the middle half used below needs only
            // a modest gain.
            for (int i = 0; i < n_cols; ++i) {
                const float w = window.at<cv::Vec2f>(0, i)[0];
                inverse[static_cast<std::size_t>(i)] = w == 0.0f ? 0.0f : 1.0f / w;
            }
            logger_->debug("fft_window: {} x {}", rows, cols);
            logger_->debug("Mask: {} x {}", rows, cols);
            logger_->debug("nonoverlap_mask: {} x {}", 1, rows * (cols / 2));

            // The width of the cut in Hz is also its complex sample rate. 16 bins of 100 Hz give
            // 1600 samples per second, so a frame of 16 samples lasts 10 ms and its kept half 5
            // ms.
            const double input_rate = f_hi - f_lo;
            logger_->debug("Resampling: {} to {}", input_rate, output_rate);
            const PfbResampler resampler(input_rate, output_rate, 0, 32, 0.5, kWindowHamming, 90.0, 0.05);

            std::vector<std::complex<float>> shift_row;
            for (int p = 0; p < 2; ++p) {
                const cv::Mat m = swap_row_halves(content->region_data[k][p](cut));
                cv::Mat t;
                // Each row is transformed on its own. Without DFT_SCALE the sum is not divided by
                // the length, so a single bin of magnitude 1 gives samples of magnitude 1.
                cv::dft(m, t, cv::DFT_INVERSE | cv::DFT_ROWS);
                logger_->debug("windowed {}: {} x {}", p, rows, cols);
                const int quarter = n_cols / 4;
                const int half = n_cols / 2;
                cv::Mat x(1, static_cast<int>(rows) * half, CV_32FC2);
                auto* joined = x.ptr<cv::Vec2f>(0);
                // The middle halves of successive frames are laid end to end as one stream. They
                // join without gap or repeat when a row lasts half a frame, which is also what the
                // start time `ts` assumes.
                for (int row = 0; row < static_cast<int>(rows); ++row) {
                    const auto* frame = t.ptr<cv::Vec2f>(row);
                    for (int i = 0; i < half; ++i) {
                        const float g = inverse[static_cast<std::size_t>(quarter + i)];
                        joined[row * half + i] = frame[quarter + i] * g;
                    }
                }
                logger_->debug("windowed {}: {} x {}", p, rows, cols);
                logger_->trace("nonoverlap {}: {} x {}", p, 1, x.cols);

                cv::Mat y;
                const std::int32_t status = resampler.resample(y, x, ts, b.time_min, b.time_max);
                if (status != 0) throw std::runtime_error(fmt::format("Resampling failed: {}", status));
                logger_->debug("baseband_iq: {} x {}", y.rows, y.cols);
                if (y.rows != 1) throw std::runtime_error("Resampled audio is not a row vector");

                if (p == 0) {
                    // The inverse transform leaves the centre of the cut at 0 Hz, and this
                    // rotation moves it to its place relative to the centre of the bounds. A cut
                    // of 1000 to 2600 Hz for bounds of 1200 to 2200 Hz moves by 1800 - 1700 = 100
                    // Hz. The row is computed for the first channel and reused for the second, so
                    // both turn by the same phase.
                    const double shift_k = (f_lo + f_hi) * 0.5 - (b.freq_min + b.freq_max) * 0.5 + shift;
                    logger_->debug("slice shift = ({} + {})*0.5 - ({} + {})*0.5 + {} = {} Hz", f_lo, f_hi, b.freq_min,
                                   b.freq_max, shift, shift_k);
                    const double omega = shift_k * kTwoPi / output_rate;
                    shift_row.resize(static_cast<std::size_t>(y.cols));
                    for (int j = 0; j < y.cols; ++j) {
                        shift_row[static_cast<std::size_t>(j)] = {static_cast<float>(std::cos(j * omega)),
                                                                  static_cast<float>(std::sin(j * omega))};
                    }
                }
                logger_->debug("analytic_iq[{}]: {} x {}", p, y.rows, y.cols);
                // The loop below indexes the stream, the rotation and the output by the same j up
                // to n, so a length that differs even by one sample has to stop here.
                if (static_cast<std::uint64_t>(y.cols) != n) {
                    throw std::runtime_error(
                        fmt::format("Resampled audio is not the expected length: {} != {}", y.cols, n));
                }
                IQSamples& channel = out.channels[static_cast<std::size_t>(p)];
                const auto* samples = y.ptr<cv::Vec2f>(0);
                for (std::uint64_t j = 0; j < n; ++j) {
                    channel[j] += std::complex<float>(samples[j][0], samples[j][1]) * shift_row[j];
                }
            }
        }
    } catch (const std::exception& e) {
        // One failing region fails the whole extraction. Samples of earlier regions may remain in
        // the channels, but `ready` is still false.
        logger_->error("extract_generic: {}", e.what());
        plane->unlock_content();
        finish_extraction(kExtractionFailed);
        return;
    }
    // Success leaves the state at kExtractionNone here; extract_iq reports completion once the
    // plane is unlocked.
    plane->unlock_content();
    logger_->debug("done");
}

}  // namespace telmora
