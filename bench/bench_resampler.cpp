// The polyphase resampler on one channel of complex samples.
//
// File mode: bench_resampler --fin HZ --fout HZ --in F --out F [--t0 S --ts S --te S]
//   F holds little-endian interleaved complex float32 samples (I, Q, I, Q, ...) from time
//   t0 (default 0). Without --ts/--te the whole input is converted. Prints
//   "status 0, N outputs" and writes N samples the same way, or "status 1" and exits 1
//   without writing anything.
// Speed mode: bench_resampler --fin HZ --fout HZ --seconds S
//   Converts S seconds of a noisy tone on one thread, best of 3, and prints
//   "resampler: N outputs in S s, R M outputs/s", then runs bench/resampler_peer.py (numpy,
//   the same algorithm, one thread) in the same run and prints its "numpy:" line and the ratio.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fstream>
#include <iterator>

#include <cxxopts.hpp>
#include <fmt/format.h>

#include "client/frontend/iq_proc_sinks/pfb_resampler.h"
#include "common/storage/atomic_file.h"

// Converts complex samples with one polyphase resampler, either from file to file or on generated
// input under a clock. The option parser picks the path: a span in seconds leads to the speed
// measurement, otherwise both file names are required. Both paths build the resampler through the
// same helper, so the speed measured belongs to the settings that convert files. Times that are
// not given travel as NaN down to the resampler. Exit code 1 means that the resampler refused the
// request, while 2 stands for bad options, unreadable or unwritable files and exceptions.
extern char** environ;

namespace {

static_assert(std::endian::native == std::endian::little, "samples are read and written in native float order");

// Stands for "not given" in the times handed to the resampler, so typing "nan" for --ts has the
// same effect as leaving it out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Numbers are parsed with strtod so "nan", "inf" and "-5" reach the resampler as given.
std::optional<double> parse_number(const std::string& text) {
    // strtod stops at the first character it cannot use, so the whole text is a number only if end
    // reaches the terminator: "1e6" passes, "1e6x" does not. Empty text needs its own test, since
    // there end already points at the terminator and the result would be 0.
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0') return std::nullopt;
    return value;
}

// The one place where the filter settings are chosen. Changing them here changes the converted
// files and the measured speed together.
telmora::PfbResampler make_resampler(double fin, double fout) {
    return telmora::PfbResampler(fin, fout, 0, 32, 0.5, 2, 90.0, 0.05);
}

int run_file_mode(double fin, double fout, const std::string& in_path, const std::string& out_path, double t0,
                  double ts, double te) {
    std::ifstream in(in_path, std::ios::binary);
    std::optional<std::vector<char>> bytes;
    // The optional stays empty if the file did not open, which keeps that case apart from a file
    // that opened and holds no bytes.
    if (in) bytes.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!bytes || in.bad()) {
        std::cerr << "error: cannot read " << in_path << "\n";
        return 2;
    }
    // One sample is two 4-byte floats, so 24 bytes are 3 samples and 20 bytes are refused.
    if (bytes->size() % 8 != 0) {
        std::cerr << "error: " << in_path << " holds " << bytes->size() << " bytes, not whole complex samples\n";
        return 2;
    }
    // The sample count becomes the column count of a cv::Mat, which is an int; this check comes
    // before the narrowing cast below.
    if (bytes->size() / 8 > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        std::cerr << "error: " << in_path << " is too large\n";
        return 2;
    }
    const int n = static_cast<int>(bytes->size() / 8);
    cv::Mat input;
    // Empty input goes to the resampler as an empty Mat, and its status decides what happens then.
    if (n > 0) {
        input.create(1, n, CV_32FC2);
        std::memcpy(input.data, bytes->data(), bytes->size());
    }

    cv::Mat output;
    const auto status = make_resampler(fin, fout).resample(output, input, t0, ts, te);
    // Leaves before the output is written, so a refused request does not touch an existing file at
    // out_path.
    if (status != 0) {
        std::cout << "status " << status << "\n";
        return 1;
    }
    // The samples are taken as one run of bytes from output.data, which relies on the output being
    // a single continuous row. Its column count is also what gets reported as N.
    const std::span<const std::uint8_t> out_bytes(output.data, output.total() * output.elemSize());
    const auto written = telmora::write_file_atomically(out_path, out_bytes);
    if (!written.ok()) {
        std::cerr << "error: cannot write " << out_path << ": " << written.error << "\n";
        return 2;
    }
    std::cout << "status 0, " << output.cols << " outputs\n";
    return 0;
}

// Runs the numpy peer with the same rates and span; returns its "numpy:" line's rate.
std::optional<double> run_peer(const std::string& script, double fin, double fout, double seconds) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe; its copy of the read end is
    // closed, as only the parent reads.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // numpy comes from the distribution's package, which belongs to the system interpreter.
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // fmt's "{}" prints the shortest text that reads back as the same double, so the peer gets
    // exactly the rates and span used here.
    const std::vector<std::string> args = {python, script, "--fin", fmt::format("{}", fin), "--fout",
                                           fmt::format("{}", fout), "--seconds", fmt::format("{}", seconds)};
    // The pointers refer to the strings in args, which must stay alive and unchanged until the
    // spawn call. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end before reading, or read would never report the end
    // of the output and the loop below would hang.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        std::cout << "numpy: peer not run (python3: " << std::strerror(spawned) << ")\n";
        return std::nullopt;
    }
    std::string text;
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    close(pipe_fds[0]);
    int wait_status = 0;
    // Waits only after the pipe is drained. In the other order a peer that fills the pipe would
    // block on writing while this process blocks on its exit.
    waitpid(pid, &wait_status, 0);
    std::cout << text;
    if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
        std::cout << "numpy: peer failed\n";
        return std::nullopt;
    }
    // Takes the word after the first ", " that follows "numpy:". From "numpy: 10 outputs in 2 s,
    // 5.0 M outputs/s" it cuts out "5.0", so the peer's line must keep that shape and unit for the
    // ratio to hold.
    const auto at = text.find("numpy:");
    const auto comma = text.find(", ", at);
    if (at == std::string::npos || comma == std::string::npos) return std::nullopt;
    return parse_number(text.substr(comma + 2, text.find(' ', comma + 2) - comma - 2));
}

int run_speed_mode(double fin, double fout, double seconds, const std::string& peer_script) {
    // The product is cut to whole samples. The caller has already limited it to 1e8, which fits an
    // int.
    const auto n = static_cast<int>(fin * seconds);
    cv::Mat input(1, n, CV_32FC2);
    // A fixed seed gives the same noise on each run, so results can be compared between runs.
    std::mt19937 generator(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (int i = 0; i < n; ++i) {
        // The phase advances by a tenth of a turn per sample, which puts the tone at a tenth of
        // the input rate whatever that rate is.
        const double phase = 2.0 * std::numbers::pi * 0.1 * i;
        input.at<cv::Vec2f>(0, i) = {static_cast<float>(std::cos(phase)) + noise(generator),
                                     static_cast<float>(std::sin(phase)) + noise(generator)};
    }
    const auto resampler = make_resampler(fin, fout);
    double best = std::numeric_limits<double>::infinity();
    int outputs = 0;
    for (int round = 0; round < 3; ++round) {
        // A fresh Mat per round makes each round pay for allocating its output; building the
        // resampler stays outside the clock.
        cv::Mat output;
        const auto started = std::chrono::steady_clock::now();
        if (resampler.resample(output, input, 0.0, kNaN, kNaN) != 0) {
            std::cout << "status 1\n";
            return 1;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        outputs = output.cols;
    }
    // In millions per second: 3000000 outputs in 0.5 s give 6.
    const double rate = outputs / best / 1e6;
    std::cout << fmt::format("resampler: {} outputs in {:.3f} s, {:.2f} M outputs/s\n", outputs, best, rate);
    std::cout.flush();
    // A peer that is absent or fails only costs the ratio line; the run still returns 0 with its
    // own result printed.
    if (const auto peer_rate = run_peer(peer_script, fin, fout, seconds); peer_rate && *peer_rate > 0.0) {
        std::cout << fmt::format("ratio: {:.1f}x the numpy peer\n", rate / *peer_rate);
    }
    return 0;
}

int run(int argc, char** argv) {
    cxxopts::Options options("bench_resampler", "Polyphase resampler: convert a file or measure its speed");
    options.add_options()("fin", "input rate, Hz", cxxopts::value<std::string>())(
        "fout", "output rate, Hz", cxxopts::value<std::string>())("in", "input samples", cxxopts::value<std::string>())(
        "out", "output samples", cxxopts::value<std::string>())(
        "t0", "time of the first input sample, s", cxxopts::value<std::string>()->default_value("0"))(
        "ts", "start of the span, s", cxxopts::value<std::string>())("te", "end of the span, s",
                                                                      cxxopts::value<std::string>())(
        "seconds", "speed mode: seconds of input", cxxopts::value<std::string>())(
        "peer", "numpy peer script", cxxopts::value<std::string>()->default_value(TELMORA_SOURCE_DIR "/bench/resampler_peer.py"))(
        "h,help", "this help");
    const auto args = options.parse(argc, argv);
    if (args.count("help") || !args.count("fin") || !args.count("fout")) {
        std::cout << options.help() << "\n";
        return args.count("help") ? 0 : 2;
    }
    // An absent option yields the fallback, while one that is present but malformed yields
    // nullopt, so the check below can tell the two apart. The NaN fallback of fin and fout is
    // never used, as both were required above.
    auto number = [&](const char* key, double fallback) -> std::optional<double> {
        if (!args.count(key)) return fallback;
        return parse_number(args[key].as<std::string>());
    };
    const auto fin = number("fin", kNaN);
    const auto fout = number("fout", kNaN);
    const auto t0 = number("t0", 0.0);
    const auto ts = number("ts", kNaN);
    const auto te = number("te", kNaN);
    if (!fin || !fout || !t0 || !ts || !te) {
        std::cerr << "error: rates and times must be numbers\n";
        return 2;
    }
    if (args.count("seconds")) {
        const auto seconds = number("seconds", 0.0);
        // The negated comparisons also catch NaN, which would slip through "<= 0". The limit of
        // 1e8 samples bounds the memory and turns away infinite values.
        if (!seconds || !(*seconds > 0.0) || !(*fin > 0.0) || *fin * *seconds > 1e8) {
            std::cerr << "error: --seconds needs a positive span and input rate\n";
            return 2;
        }
        return run_speed_mode(*fin, *fout, *seconds, args["peer"].as<std::string>());
    }
    if (!args.count("in") || !args.count("out")) {
        std::cout << options.help() << "\n";
        return 2;
    }
    return run_file_mode(*fin, *fout, args["in"].as<std::string>(), args["out"].as<std::string>(), *t0, *ts, *te);
}

}  // namespace

// Exceptions, such as those cxxopts throws for unknown options, end in code 2 and so stay distinct
// from a refusal by the resampler.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 2;
    }
}
