#pragma once
// What an IQ processor makes: the kind of output and the records it fills, owned by the
// processing handler and handed on to the matching sink.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "client/frontend/iq_proc_sinks/iq_samples.h"

namespace telmora_plugins {

// Values outside 0..5 are refused by the handler.
enum class IQProcOutput : std::int32_t {
    NONE = 0,
    AUDIO = 1,
    PLOT_2D_FLOAT = 2,
    PLOT_2D_DOUBLE = 3,
    PLOT_MAT_32FC1 = 4,
    FILE = 5,
};

// Channels of complex samples, the same shape as ExtractedIQ::channels.
struct IQChannels {
    std::vector<IQSamples> channels;
};

// The plot records have no sink yet; their layout is kept for processors built against it.
struct Plot2DFloatOutput {
    std::int64_t plot_id = 0;
    std::string title;
    std::string x_label;
    std::string y_label;
    double x_step = 0.0;
    std::vector<float> x;
    std::vector<float> y;
};

struct Plot2DDoubleOutput {
    std::array<double, 2> x_range{};
    std::string title;
    std::string x_label;
    std::string y_label;
    double x_step = 0.0;
    std::vector<double> x;
    std::vector<double> y;
};

struct PlotMat32FC1Output {
    std::int64_t plot_id = 0;
    std::string title;
    std::string x_label;
    std::string y_label;
    double x_step = 0.0;
    std::vector<float> x;
    std::vector<float> y;
    cv::Mat matrix;  // CV_32FC1
};

}  // namespace telmora_plugins

namespace telmora {
using telmora_plugins::IQChannels;
using telmora_plugins::IQProcOutput;
using telmora_plugins::Plot2DDoubleOutput;
using telmora_plugins::Plot2DFloatOutput;
using telmora_plugins::PlotMat32FC1Output;
}  // namespace telmora
