// Cost of writing level-0 tiles as the metadata file grows: the time per block of
// tiles must stay flat (the per-record checks are linear in the bytes written), not grow
// with the number of tiles already written.
//
//   build/bench/tile0_writer_bench [tiles (20000)] [side in pixels (32)] [tiles per block (2000)]

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "server/pipeline/level0/tile0.h"
#include "server/pipeline/level0/tile0_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

int main(int argc, char** argv) {
    const auto argument = [&](int index, int fallback) { return argc > index ? std::stoi(argv[index]) : fallback; };
    const int tiles = argument(1, 20000);
    const int side = argument(2, 32);
    const int block = argument(3, 2000);

    telmora::test::register_test_loggers();
    telmora::test::TempDir dir;
    telmora::Tile0Writer writer(dir.path().string(), 0, "0123456789abcdef0123456789abcdef", -1.0, 2.0);

    const telmora::PrecTime gridT(1.0);
    const double gridF = 1000.0;
    auto tile = std::make_shared<telmora::Tile0>(spdlog::get("Stage1Plane"), 0, 0, gridT, gridF, side, side);
    cv::Mat power(side, side, CV_32FC1);
    cv::randu(power, 20.0f, 90.0f);
    const cv::Mat mask(side, side, CV_8UC1, cv::Scalar(255));
    cv::Mat scratchPower;
    cv::Mat scratchMask;

    std::cout << "tiles written, ms per " << block << " tiles\n";
    auto blockStart = std::chrono::steady_clock::now();
    for (int i = 1; i <= tiles; ++i) {
        tile->reset(i, 1);
        tile->addSpectrum(power, mask, scratchPower, scratchMask, gridT * i, gridF, 1.0, gridF);
        writer.saveTile(tile);
        if (i % block == 0) {
            const auto now = std::chrono::steady_clock::now();
            std::cout << i << ", " << std::chrono::duration<double, std::milli>(now - blockStart).count() << "\n";
            blockStart = now;
        }
    }
    std::cout << "metadata file: " << writer.getMetaPosition() << " bytes\n";
    return 0;
}
