// Throughput of reading raw files and computing spectrum rows over all channels in one pass.
//   bench_spectrum [--nfft N] [--swap-iq] [--inv-chan-order] [--dump-db FILE] RAWFILE...
// Prints "raw MB/s: X" (raw file bytes per second of wall time, 1 MB = 1e6 bytes), then
// the same rate for the bare DFTs of those rows alone on all cores ("dft ceiling MB/s"),
// and the ratio of the two. Reading a block overlaps the spectrum of the block before.
// With --dump-db writes every decibel row as it is produced, little-endian float32,
// rows x (channels x nfft).

#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <cxxopts.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "common/logging.h"
#include "server/pipeline/raw/block_read_ahead.h"
#include "server/pipeline/raw/guppi_reader.h"
#include "server/pipeline/spectrum/guppi_to_spectrum.h"

namespace {

// Seconds that the DFTs of `rows` spectrum rows take on all cores: per row both
// polarisations of every channel, the call the spectrum makes, on input that is already
// windowed, without reading, window, power or logarithm.
double bare_dft_seconds(std::uint64_t rows, std::uint64_t channels, std::uint64_t nfft) {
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
    auto reader =
        std::make_shared<telmora::GuppiReader>(files, args.count("swap-iq") > 0, args.count("inv-chan-order") > 0);
    reader->keep_8bit_samples(true);  // as stage 1 reads
    std::unique_ptr<telmora::GuppiToSpectrum> g2s;
    std::uint64_t rows = 0;
    std::uint64_t channels = 0;
    telmora::BlockReadAhead readAhead(reader, 0, 0, nullptr);
    while (readAhead.next()) {
        const telmora::GuppiBlock& current = *readAhead.block();
        const auto& header = current.header;
        if (!g2s) {
            channels = header.obsnchan;
            const double first = current.get_chan_freq(0), last = current.get_chan_freq(channels - 1);
            const double lowest_hz = std::min(first, last) * 1e6 - header.sample_rate / 2;
            g2s = std::make_unique<telmora::GuppiToSpectrum>(
                nfft, nfft / 2, channels, 10, first < last, static_cast<double>(nfft / 2) / header.sample_rate,
                lowest_hz, static_cast<double>(channels) * header.sample_rate, spdlog::get("Stage1"));
            g2s->setKeepIQ(false);  // as stage 1 without IQ tiles: only the decibel rows are read
        }
        g2s->loadBlock(current);
        const std::uint64_t n = current.shape[1];
        std::uint64_t samps = 0;
        while (n >= g2s->fftSampNeeded + samps) {
            const int first_row = static_cast<int>(g2s->currentRow);
            bool batch_complete = false;
            const std::uint64_t computed = g2s->computeRows(samps, g2s->batchRows, batch_complete);
            rows += computed;
            if (dump) {
                const cv::Mat spectra = g2s->specBatch.rowRange(first_row, first_row + static_cast<int>(computed));
                for (int r = 0; r < spectra.rows; ++r) {
                    if (std::fwrite(spectra.ptr<float>(r), sizeof(float), spectra.cols, dump.get()) !=
                        static_cast<std::size_t>(spectra.cols)) {
                        throw std::runtime_error("Failed to write the decibel rows");
                    }
                }
            }
        }
        // The tail of the block waits in the DFT input for the next block.
        g2s->copySamples(samps, n - samps);
    }
    if (dump && std::fflush(dump.get()) != 0) throw std::runtime_error("Failed to write the decibel rows");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::cerr << "rows: " << rows << ", seconds: " << seconds << "\n";
    const double rate = static_cast<double>(raw_bytes) / seconds / 1e6;
    std::cout << "raw MB/s: " << rate << std::endl;
    if (rows == 0) throw std::runtime_error("The files hold no complete spectrum row");
    const double ceiling = static_cast<double>(raw_bytes) / bare_dft_seconds(rows, channels, nfft) / 1e6;
    std::cout << "dft ceiling MB/s: " << ceiling << std::endl;
    std::cout << "spectrum/ceiling: " << rate / ceiling << std::endl;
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
