#pragma once
// The spectrum of raw files on its own, as stage 1 computes it, and the bare DFTs of the
// same rows on all cores (the ceiling of the FFT): the peers the benchmarks measure the
// stages against in the same run.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <spdlog/spdlog.h>

#include "server/pipeline/raw/block_read_ahead.h"
#include "server/pipeline/raw/guppi_reader.h"
#include "server/pipeline/spectrum/guppi_to_spectrum.h"

namespace telmora::bench {

struct SpectrumRun {
    std::uint64_t rows = 0;
    std::uint64_t channels = 0;
    double seconds = 0.0;
};

// Reads the files once (a block read while the spectrum of the one before runs) and computes
// every spectrum row over all channels; `rowsDone`, when given, sees each run of new rows.
inline SpectrumRun spectrum_alone(const std::vector<std::string>& files, std::uint64_t nfft, bool swapIQ = false,
                                  bool invChanOrder = false,
                                  const std::function<void(const cv::Mat& rows)>& rowsDone = {}) {
    SpectrumRun run;
    const auto started = std::chrono::steady_clock::now();
    auto reader = std::make_shared<GuppiReader>(files, swapIQ, invChanOrder);
    reader->keep_8bit_samples(true);  // as stage 1 reads
    std::unique_ptr<GuppiToSpectrum> g2s;
    BlockReadAhead readAhead(reader, 0, 0, nullptr);
    while (readAhead.next()) {
        const GuppiBlock& current = *readAhead.block();
        const auto& header = current.header;
        if (!g2s) {
            run.channels = header.obsnchan;
            const double first = current.get_chan_freq(0), last = current.get_chan_freq(run.channels - 1);
            const double lowestHz = std::min(first, last) * 1e6 - header.sample_rate / 2;
            g2s = std::make_unique<GuppiToSpectrum>(nfft, nfft / 2, run.channels, 10, first < last,
                                                    static_cast<double>(nfft / 2) / header.sample_rate, lowestHz,
                                                    static_cast<double>(run.channels) * header.sample_rate,
                                                    spdlog::get("Stage1"));
            g2s->setKeepIQ(false);  // as stage 1 without IQ tiles: only the decibel rows are read
        }
        g2s->loadBlock(current);
        const std::uint64_t n = current.shape[1];
        std::uint64_t samps = 0;
        while (n >= g2s->fftSampNeeded + samps) {
            const int firstRow = static_cast<int>(g2s->currentRow);
            bool batchComplete = false;
            const std::uint64_t computed = g2s->computeRows(samps, g2s->batchRows, batchComplete);
            run.rows += computed;
            if (rowsDone) rowsDone(g2s->specBatch.rowRange(firstRow, firstRow + static_cast<int>(computed)));
        }
        // The tail of the block waits in the DFT input for the next block.
        g2s->copySamples(samps, n - samps);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return run;
}

// Seconds that the DFTs of `rows` spectrum rows take on all cores: per row both
// polarisations of every channel, the call the spectrum makes, on input that is already
// windowed, without reading, window, power or logarithm.
inline double bare_dft_seconds(std::uint64_t rows, std::uint64_t channels, std::uint64_t nfft) {
    const int m = static_cast<int>(channels);
    const int n = static_cast<int>(nfft);
    cv::Mat input(2 * m, n, CV_32FC2);
    cv::randu(input, cv::Scalar::all(-1.0), cv::Scalar::all(1.0));
    const auto started = std::chrono::steady_clock::now();
    cv::parallel_for_(cv::Range(0, static_cast<int>(rows)), [&](const cv::Range& range) {
        cv::Mat output(2 * m, n, CV_32FC2);
        for (int r = range.start; r < range.end; ++r) {
            for (int pol = 0; pol < 2; ++pol) {
                cv::Mat out = output.rowRange(pol * m, (pol + 1) * m);
                cv::dft(input.rowRange(pol * m, (pol + 1) * m), out, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
            }
        }
    });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace telmora::bench
