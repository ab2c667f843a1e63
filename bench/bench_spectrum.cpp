// Throughput of reading raw files and computing spectrum rows over all channels in one pass.
//   bench_spectrum [--nfft N] [--swap-iq] [--inv-chan-order] [--dump-db FILE] RAWFILE...
// Prints "raw MB/s: X" (raw file bytes per second of wall time, 1 MB = 1e6 bytes). With
// --dump-db writes every decibel row as it is produced, little-endian float32, rows x
// (channels x nfft).

#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <cxxopts.hpp>

#include "common/logging.h"
#include "server/pipeline/guppi_reader.h"
#include "server/pipeline/guppi_to_spectrum.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

int run(int argc, char** argv) {
    cxxopts::Options options("bench_spectrum", "Raw file to spectrum throughput");
    options.add_options()("nfft", "samples per DFT", cxxopts::value<std::uint64_t>()->default_value("1024"))(
        "swap-iq", "exchange real and imaginary parts")("inv-chan-order", "invert the channel order")(
        "dump-db", "write the decibel rows to this file", cxxopts::value<std::string>())(
        "files", "raw files", cxxopts::value<std::vector<std::string>>())("h,help", "this help");
    options.parse_positional({"files"});
    options.positional_help("RAWFILE...");
    const auto args = options.parse(argc, argv);
    if (args.count("help") || !args.count("files")) {
        std::cout << options.help() << "\n";
        return args.count("help") ? 0 : 2;
    }
    static_assert(std::endian::native == std::endian::little, "the dump is written in native float order");

    telmora::add_engine_logger_names();
    telmora::create_console_loggers();
    telmora::set_sink_level(0, spdlog::level::warn);

    const auto files = args["files"].as<std::vector<std::string>>();
    const auto nfft = args["nfft"].as<std::uint64_t>();
    std::uint64_t raw_bytes = 0;
    for (const auto& file : files) raw_bytes += std::filesystem::file_size(file);

    std::unique_ptr<std::FILE, FileCloser> dump;
    if (args.count("dump-db")) {
        const auto path = args["dump-db"].as<std::string>();
        dump.reset(std::fopen(path.c_str(), "wb"));
        if (!dump) throw std::runtime_error("Cannot create " + path);
    }

    const auto started = std::chrono::steady_clock::now();
    telmora::GuppiReader reader(files, args.count("swap-iq") > 0, args.count("inv-chan-order") > 0);
    const auto block = reader.get_block_ptr();
    std::unique_ptr<telmora::GuppiToSpectrum> g2s;
    std::uint64_t rows = 0;
    while (reader.advance_block(true)) {
        const auto& header = block->header;
        if (!g2s) {
            const std::uint64_t channels = header.obsnchan;
            const double first = block->get_chan_freq(0), last = block->get_chan_freq(channels - 1);
            const double lowest_hz = std::min(first, last) * 1e6 - header.sample_rate / 2;
            g2s = std::make_unique<telmora::GuppiToSpectrum>(
                nfft, nfft / 2, channels, 10, first < last, static_cast<double>(nfft / 2) / header.sample_rate,
                lowest_hz, static_cast<double>(channels) * header.sample_rate, spdlog::get("Stage1"));
        }
        g2s->loadBlock(*block);
        const std::uint64_t n = block->shape[1];
        std::uint64_t samps = 0;
        while (n >= g2s->fftSampNeeded + samps) {
            const int row = static_cast<int>(g2s->currentRow);
            bool batch_complete = false;
            g2s->computeRow(samps, batch_complete);
            ++rows;
            if (dump) {
                const cv::Mat spectrum = g2s->specBatch.row(row);
                if (std::fwrite(spectrum.ptr<float>(0), sizeof(float), spectrum.cols, dump.get()) !=
                    static_cast<std::size_t>(spectrum.cols)) {
                    throw std::runtime_error("Failed to write the decibel rows");
                }
            }
        }
        // The tail of the block waits in the DFT input for the next block.
        g2s->copySamples(samps, n - samps);
    }
    if (dump && std::fflush(dump.get()) != 0) throw std::runtime_error("Failed to write the decibel rows");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::cerr << "rows: " << rows << ", seconds: " << seconds << "\n";
    std::cout << "raw MB/s: " << static_cast<double>(raw_bytes) / seconds / 1e6 << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "bench_spectrum: " << e.what() << "\n";
        return 1;
    }
}
