// One whole local-only job on synthetic raw files served by nginx on 127.0.0.1, against
// the plain tools doing the same work:
//   bench_job [--mib N] [--files N] [--bin-hz HZ]
// Prints
//   download: X MB/s (curl -o + md5sum: Y MB/s, ratio R)
//   job: J raw MB/s end to end (bench_spectrum: S raw MB/s)
// X is the job's download step (transfer and MD5 check), Y the same bytes fetched with
// `curl -o` and checked with `md5sum`; J the raw bytes over the whole job (download,
// headers, three stages with their pauses, finalize), S bench_spectrum on the same files
// and nfft. 1 MB = 1e6 bytes. The machine's load average is printed with the figures.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cxxopts.hpp>
#include <fmt/format.h>

#include "common/storage/tmc_metadata.h"
#include "server/engine/engine.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/raw_file_entry.h"
#include "tests/support/synthetic_guppi.h"
#include "tests/support/test_loggers.h"

namespace fs = std::filesystem;
using namespace telmora;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string command_output(const std::string& command) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("Cannot run " + command);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    if (pclose(pipe) != 0) throw std::runtime_error("Failed: " + command);
    return text;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

// The peer: each file fetched to disk with curl, then its MD5 with md5sum.
double peer_download_seconds(const std::vector<std::string>& urls, const fs::path& folder) {
    fs::create_directories(folder);
    const auto start = Clock::now();
    for (const auto& url : urls) {
        const fs::path out = folder / fs::path(url).filename();
        command_output(fmt::format("curl -s -f -o '{}' '{}'", out.string(), url));
        command_output(fmt::format("md5sum '{}'", out.string()));
    }
    return seconds_since(start);
}

double spectrum_mb_per_second(const std::vector<std::string>& files, std::uint64_t nfft) {
    // The benchmarks are built side by side.
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "bench_spectrum";
    std::string command = fmt::format("'{}' --nfft {}", tool.string(), nfft);
    for (const auto& f : files) command += " '" + f + "'";
    const std::string text = command_output(command + " 2>/dev/null");
    const auto at = text.find("raw MB/s: ");
    if (at == std::string::npos) throw std::runtime_error("bench_spectrum printed no rate");
    return std::stod(text.substr(at + 10));
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("bench_job", "One local-only job against curl + md5sum and bench_spectrum");
    options.add_options()("mib", "MiB per raw file", cxxopts::value<std::uint64_t>()->default_value("64"))(
        "files", "raw files", cxxopts::value<std::uint64_t>()->default_value("2"))(
        "bin-hz", "desired bin size in Hz", cxxopts::value<float>()->default_value("3000"))("h,help", "this help");
    const auto args = options.parse(argc, argv);
    if (args.count("help")) {
        std::cout << options.help() << "\n";
        return 0;
    }
    try {
        test::register_test_loggers();
        if (!test::NginxPeer::available()) throw std::runtime_error("nginx is not installed");
        test::NginxPeer nginx("64k");
        test::EngineConfigScope config;

        test::SyntheticGuppi raw;
        raw.obsnchan = 64;
        raw.chan_bw_mhz = 3.0;
        raw.ntime = 1 << 14;  // 4 MiB blocks
        raw.noise_rms = 8.0;
        raw.blocks_per_file = std::max<std::uint64_t>(1, (args["mib"].as<std::uint64_t>() << 20) / raw.blocsize());
        const auto paths = raw.write_files(nginx.www(), "blc00_guppi_60000_43200_BENCH_0001",
                                           args["files"].as<std::uint64_t>());
        ODAFileSet selection;
        std::vector<std::string> urls;
        std::uint64_t bytes = 0;
        for (const auto& p : paths) {
            auto entry = test::raw_file_entry(p, nginx.http_url() + "/files", "BENCH");
            urls.push_back(entry->downlink_link);
            bytes += entry->size_bytes;
            selection.insert(entry);
        }
        const double mb = static_cast<double>(bytes) * 1e-6;

        const double peer_s = peer_download_seconds(urls, config.share_dir() / "peer");

        JobParams params;
        params.desired_bin_size = args["bin-hz"].as<float>();
        Engine engine(nullptr);
        const auto start = Clock::now();
        if (!engine.start(selection, params)) throw std::runtime_error("The engine refused the job");
        double download_s = 0.0;
        while (engine.is_running()) {
            const auto stage = engine.current_stage();
            if (download_s == 0.0 && stage != EngineStage::DOWNLOAD && stage != EngineStage::VERIFY_MD5 &&
                engine.progress_verify.percent.load() > 0.0)
                download_s = seconds_since(start);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double job_s = seconds_since(start);
        if (engine.current_state() != EngineState::COMPLETED)
            throw std::runtime_error(fmt::format("The job ended {}: {}", state_name(engine.current_state()),
                                                 engine.current_error_text()));
        const std::uint64_t nfft = pow2_above(params.desired_bin_size, 1.0 / (*selection.begin())->tbin);
        const double spectrum = spectrum_mb_per_second(paths, nfft);

        const double x = mb / download_s;
        const double y = mb / peer_s;
        std::cout << fmt::format("{} files, {:.1f} MB, nfft {}, load average {}\n", paths.size(), mb, nfft,
                                 load_average());
        std::cout << fmt::format("download: {:.1f} MB/s (curl -o + md5sum: {:.1f} MB/s, ratio {:.2f})\n", x, y, x / y);
        std::cout << fmt::format("job: {:.1f} raw MB/s end to end (bench_spectrum: {:.1f} raw MB/s)\n", mb / job_s,
                                 spectrum);
    } catch (const std::exception& e) {
        std::cerr << "bench_job: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
