// Speed of the pyramid's quantisation of linear power to 8-bit pixels on one thread: the
// fast path against OpenCV's log and conversion alone (the peer), on the same planes of
// noise with a tone as a tile of a recording holds them, in blocks of rows as stage 3 works.
//   bench_quantise [--planes 8] [--repeat 5]
// Prints "fast: X ns/pixel, exact: Y ns/pixel, ratio R" and checks that both give the same bytes.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <vector>

#include <cxxopts.hpp>
#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "common/constants.h"
#include "server/pipeline/pyramid/decibel_quantiser.h"

namespace {

// A plane of linear power: noise of a few dB around 20 dB, a tone 30 dB above it in a few
// columns, and a last quarter of zero power, as a parent with one child missing has it.
cv::Mat power_plane(cv::RNG& rng) {
    cv::Mat decibels(1024, 1024, CV_32FC1);
    rng.fill(decibels, cv::RNG::NORMAL, 20.0, 3.0);
    decibels.colRange(300, 304) += 30.0;
    cv::Mat linear;
    cv::exp(decibels / telmora::kDecibelFactor, linear);
    linear.rowRange(768, 1024).setTo(0.0f);
    return linear;
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("bench_quantise", "Fast quantisation of power against the full logarithm");
    options.add_options()("planes", "planes of 1024 x 1024", cxxopts::value<int>()->default_value("8"))(
        "repeat", "rounds (the best counts)", cxxopts::value<int>()->default_value("5"))("h,help", "this text");
    const auto args = options.parse(argc, argv);
    if (args.count("help")) {
        std::cout << options.help() << "\n";
        return 0;
    }
    cv::setNumThreads(1);
    cv::RNG rng(3);
    std::vector<cv::Mat> planes;
    for (int i = 0; i < args["planes"].as<int>(); ++i) planes.push_back(power_plane(rng));
    // The range a tile of this plane maps onto 0..255: 5 to 60 dB.
    const double scale = 255.0 / 55.0;
    const double offset = -5.0 * scale;
    const telmora::DecibelQuantiser quantiser(scale, offset);
    constexpr int kBlockRows = 16;  // stage 3's blocks of 16384 pixels

    const auto time = [&](bool fast, std::vector<cv::Mat>& out) {
        double best = 1e30;
        for (int round = 0; round < args["repeat"].as<int>(); ++round) {
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t p = 0; p < planes.size(); ++p) {
                for (int r = 0; r < planes[p].rows; r += kBlockRows) {
                    cv::Mat pixels = out[p].rowRange(r, r + kBlockRows);
                    const cv::Mat linear = planes[p].rowRange(r, r + kBlockRows);
                    if (fast) {
                        quantiser.quantise(linear, pixels);
                    } else {
                        quantiser.quantiseExact(linear, pixels);
                    }
                }
            }
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return best * 1e9 / (static_cast<double>(planes.size()) * 1024.0 * 1024.0);
    };
    std::vector<cv::Mat> fastPixels, exactPixels;
    for (std::size_t p = 0; p < planes.size(); ++p) {
        fastPixels.emplace_back(1024, 1024, CV_8UC1);
        exactPixels.emplace_back(1024, 1024, CV_8UC1);
    }
    const double fast = time(true, fastPixels);
    const double exact = time(false, exactPixels);
    for (std::size_t p = 0; p < planes.size(); ++p) {
        if (cv::countNonZero(fastPixels[p] != exactPixels[p]) != 0) {
            std::cerr << "bench_quantise: the fast path gave other bytes\n";
            return 1;
        }
    }
    std::cout << fmt::format("fast: {:.3f} ns/pixel, exact: {:.3f} ns/pixel, ratio {:.2f}, fast path {}\n", fast, exact,
                             fast / exact, quantiser.fast() ? "taken" : "not available");
    return 0;
}
