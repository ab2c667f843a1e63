// Throughput of reading raw files and computing spectrum rows over all channels in one pass.
//   bench_spectrum [--nfft N] [--swap-iq] [--inv-chan-order] [--dump-db FILE] RAWFILE...
// Prints "raw MB/s: X" (raw file bytes per second of wall time, 1 MB = 1e6 bytes), then
// the same rate for the bare DFTs of those rows alone on all cores ("dft ceiling MB/s"),
// and the ratio of the two. Reading a block overlaps the spectrum of the block before.
// With --dump-db writes every decibel row as it is produced, little-endian float32,
// rows x (channels x nfft).

#include <bit>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <cxxopts.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "bench/spectrum_alone.h"
#include "common/logging.h"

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

    const auto spectrum = telmora::bench::spectrum_alone(
        files, nfft, args.count("swap-iq") > 0, args.count("inv-chan-order") > 0, [&](const cv::Mat& spectra) {
            if (!dump) return;
            for (int r = 0; r < spectra.rows; ++r) {
                if (std::fwrite(spectra.ptr<float>(r), sizeof(float), spectra.cols, dump.get()) !=
                    static_cast<std::size_t>(spectra.cols)) {
                    throw std::runtime_error("Failed to write the decibel rows");
                }
            }
        });
    if (dump && std::fflush(dump.get()) != 0) throw std::runtime_error("Failed to write the decibel rows");
    const std::uint64_t rows = spectrum.rows;
    const double seconds = spectrum.seconds;

    std::cerr << "rows: " << rows << ", seconds: " << seconds << "\n";
    const double rate = static_cast<double>(raw_bytes) / seconds / 1e6;
    std::cout << "raw MB/s: " << rate << std::endl;
    if (rows == 0) throw std::runtime_error("The files hold no complete spectrum row");
    const double ceiling = static_cast<double>(raw_bytes) / telmora::bench::bare_dft_seconds(rows, spectrum.channels, nfft) /
                          1e6;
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
