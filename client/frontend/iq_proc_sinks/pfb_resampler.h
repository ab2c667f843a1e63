#pragma once
// Polyphase resampler for one channel of complex samples: a windowed-sinc low-pass
// prototype for N-fold upsampling, split into N branches; every output sample blends
// the two branches that bracket its position on the upsampled grid.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

namespace telmora {

class PfbResampler {
public:
    // num_taps 0 derives the count from the attenuation and transition width; the
    // count is raised to a multiple of num_filters. window is a make_fft_window kind.
    PfbResampler(const double& input_rate, const double& output_rate, const std::uint64_t& num_taps,
                 const std::uint64_t& num_filters, const double& cutoff, const std::int32_t& window,
                 const double& attenuation, const double& transition_width);

    // input: 1 x n CV_32FC2 sampled from time t0 (seconds) at the input rate. t_start and
    // t_end select the span to convert (NaN: t0, resp. the end of the input). output
    // becomes 1 x count CV_32FC2. Returns 0 on success; 1, with output untouched, when
    // there is nothing to convert or the design, rates, span or input are unusable.
    std::int32_t resample(cv::Mat& output, const cv::Mat& input, double t0, double t_start, double t_end) const;

    std::uint64_t num_taps() const { return num_taps_; }
    std::uint64_t num_filters() const { return num_filters_; }
    // 1 x T CV_32FC2, the same real tap in both channels.
    const cv::Mat& prototype() const { return prototype_; }
    // N x (T / N) CV_32FC2: branch k in row k, its taps in reverse order.
    const cv::Mat& bank() const { return bank_; }
    std::uint64_t lower_span() const { return lower_span_; }
    std::uint64_t upper_span() const { return upper_span_; }

private:
    bool usable() const;

    std::shared_ptr<spdlog::logger> logger_;
    double input_rate_;
    double output_rate_;
    std::uint64_t num_filters_;
    std::uint64_t num_taps_ = 0;
    cv::Mat prototype_;
    cv::Mat bank_;
    // Each branch's taps duplicated per float (tap, tap, ...), so a branch multiplies
    // interleaved complex input element by element.
    std::vector<float> interleaved_bank_;
    std::uint64_t taps_per_branch_ = 0;
    std::uint64_t lower_span_ = 0;
    std::uint64_t upper_span_ = 0;
};

}  // namespace telmora
