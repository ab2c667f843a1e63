// The drift search's throughput on a synthetic collection of N rows x M bins (noise of RMS 8
// and four drifting carriers, made by the engine's stages in a temporary folder):
//   bench_hits [--rows N] [--bins M] [--window W] [--threads T] [--rounds R] [--peer FILE]
// prints the search's cells per second (best of R runs in this process), the peak memory of
// telmora_hits searching the same collection, then runs the numpy peer (bench/hits_peer.py:
// the same tree search vectorised, one thread) over the same cells decoded from the tiles,
// and prints the ratio. The machine's load average is printed with the figures.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <cxxopts.hpp>
#include <fmt/format.h>

#include "client/backends/single_collection.h"
#include "client/signal_search/block_tiles.h"
#include "client/signal_search/signal_search.h"
#include "client/signal_search/tile_cache.h"
#include "common/logging.h"
#include "tests/support/engine_iq_collection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

// Times one SignalSearch in this process, then runs the search program and the peer script as
// child processes on the same collection. Control passes from main to run, which builds and loads
// the collection, times the search, and only then starts the children one after the other, so
// neither runs during the timed rounds. The search's plan ties the steps together: it supplies the
// cell count for the rate, the region dump_cells writes out, and the shape passed to the peer.
// run_child hands back output and exit status, and rate_of extracts the peer's figure from that
// text for the final ratio.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace telmora;

// Takes the first three fields of the file. If it cannot be opened the strings stay empty and the
// figures print blank rather than stopping the benchmark.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

struct ChildRun {
    // The child's exit code, or -1 when the pipe or the spawn failed or a signal ended the child,
    // so 0 alone means success.
    int status = -1;
    double seconds = 0.0;
    // In kilobytes, the unit Linux uses for ru_maxrss.
    long peak_kb = 0;
    std::string output;
};

// Runs a program, its standard output collected, and reports its wall time and peak memory.
ChildRun run_child(const std::vector<std::string>& args) {
    ChildRun run;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the pipe's write end. Standard error is left alone, so
    // the child's error messages still reach the terminal and are not collected.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn. The cast is needed only because the
    // call takes char* const[]; the strings are not modified.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    const int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own copy of the write end, or the read loop below would never see
    // end of file once the child exits.
    close(pipe_fds[1]);
    // posix_spawnp returns the error number instead of setting errno, hence strerror on the
    // result. The status stays -1, so callers take this as a failure and can print the text.
    if (spawned != 0) {
        close(pipe_fds[0]);
        run.output = fmt::format("{} not run: {}", args[0], std::strerror(spawned));
        return run;
    }
    char buffer[4096];
    // The output is drained before waiting: a child that fills the pipe blocks until someone
    // reads, so waiting first could hang both processes.
    ssize_t got = 0;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<std::size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    struct rusage usage {};
    // wait4 gives the resource usage of this one child, whereas getrusage with RUSAGE_CHILDREN
    // would report the largest of all children waited for so far.
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak_kb = usage.ru_maxrss;
    return run;
}

// The region's cells as the search reads them, row after row; masked cells as 0.
void dump_cells(const std::shared_ptr<BaseBackendClient>& client, const std::string& id, const SearchPlan& plan,
                const fs::path& path) {
    const Level0TileSource source(client, id);
    TileCache cache(source, 64);
    const BlockTiles tiles(cache, plan.grid(), plan.first_row(), plan.end_row(), plan.first_column(), plan.end_column());
    std::vector<float> row(static_cast<std::size_t>(plan.end_column() - plan.first_column()));
    // Bare floats in the machine's byte order, with no header, so the reader has to be told the
    // row and column counts separately.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::int64_t r = plan.first_row(); r < plan.end_row(); ++r) {
        tiles.read_row(r, plan.first_column(), plan.end_column(), row.data());
        // A NaN would spread into every sum that includes it.
        for (float& cell : row) cell = std::isnan(cell) ? 0.0f : cell;
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(float)));
    }
    if (!out) throw std::runtime_error("Could not write the cells to " + path.string());
}

// Reads the number after the first comma and space that follow the prefix: with "numpy:", a text
// like "numpy: 2.0 s, 51.5 M cells/s" gives 51.5, as stod stops at the first character that is not
// part of the number. Yields nullopt when the prefix or the comma is absent; stod throws if no
// number follows, which main reports.
std::optional<double> rate_of(const std::string& text, const std::string& prefix) {
    const auto at = text.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    const auto comma = text.find(", ", at);
    if (comma == std::string::npos) return std::nullopt;
    return std::stod(text.substr(comma + 2));
}

int run(const cxxopts::ParseResult& args) {
    const auto rows = args["rows"].as<std::int64_t>();
    const auto bins = args["bins"].as<std::int64_t>();
    const auto window = args["window"].as<std::int64_t>();
    // A power of two shares no bit with its predecessor: 2048 & 2047 is 0, while 3000 & 2999 is
    // not. The lower bound of 8 already excludes zero, which would pass the bit test.
    if (rows < 64 || rows % 32 != 0 || bins < 1024 || bins % 1024 != 0 || window < 8 || (window & (window - 1)) != 0 ||
        window > rows) {
        throw std::invalid_argument("--rows a multiple of 32 from 64, --bins a multiple of 1024, --window a power of "
                                    "two up to the rows");
    }
    const test::TempDir work;
    test::EngineIQCollectionSpec spec;
    spec.description = "bench_hits";
    spec.with_tone = false;
    spec.enable_iq = false;
    spec.noise_rms = 8.0;
    spec.channels = static_cast<std::uint64_t>(bins / 1024);
    spec.channel_rate_hz = 65536.0;
    // A row stands for 512 samples of a channel, so 4096 rows at 65536 Hz make a file of 32 s.
    spec.seconds_per_file = static_cast<double>(rows) * 512.0 / spec.channel_rate_hz;
    const double band = spec.channel_rate_hz * static_cast<double>(spec.channels);
    // The second values come out as -1600, -600, 400 and 1400, so both signs occur.
    for (const double share : {0.1, 0.35, 0.6, 0.85}) spec.drifts.push_back({share * band, (share - 0.5) * 4000.0, 2.0});
    std::cout << fmt::format("making a collection of {} rows x {} bins ...", rows, bins) << std::endl;
    const auto made = test::write_engine_iq_collection(work / "work", work / "data" / "public", spec);
    fs::remove_all(work / "work");

    const auto loaded = load_single_local_collection((work / "data").string(), "bench", "", std::chrono::seconds(120));
    const TMCMetadata& record = *loaded.client->get_loaded_collection(loaded.id)->metadata;
    SearchSettings settings;
    // Left at the default of SearchSettings unless the option was given; the child program's
    // arguments below follow the same condition.
    if (args.count("threads")) settings.threads = args["threads"].as<int>();
    // The setting is in seconds, so rows are converted with the same 512 samples per row: 2048
    // rows are 16 s.
    settings.window_s = static_cast<double>(window) * 512.0 / spec.channel_rate_hz;
    const SearchRegion region{record.bounds.time.min, record.bounds.time.max, record.bounds.freq.min,
                              record.bounds.freq.max};
    // Built once, outside the timed loop, so the cost of constructing it is not part of the rate.
    SignalSearch search(loaded.client, loaded.id, region, settings);
    const std::int64_t cells = search.plan().cells();

    double best = std::numeric_limits<double>::infinity();
    std::size_t hits = 0;
    for (int round = 0; round < args["rounds"].as<int>(); ++round) {
        SearchProgress progress;
        // Never set, so no round is cut short by a cancellation.
        const std::atomic<bool> cancel{false};
        const auto started = std::chrono::steady_clock::now();
        const SearchResult result = search.run(progress, cancel);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        hits = result.hits.size();
    }
    const double rate = static_cast<double>(cells) / best;
    std::cout << fmt::format("search: {} cells in {:.3f} s, {:.2f} M cells/s ({} workers, {} windows of {} rows, {} hits)",
                             cells, best, rate / 1e6, search.workers(), search.plan().windows().size(),
                             search.plan().window_rows(), hits)
              << "\n";
    std::cout << "load average: " << load_average() << std::endl;

    // Goes up two levels from the running executable: build/bench/bench_hits leads to
    // build/telmora_hits.
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "telmora_hits";
    std::vector<std::string> hits_args = {program.string(), "--data", (work / "data").string(), "--window",
                                          fmt::format("{}", *settings.window_s), "--out", (work / "hits.csv").string()};
    if (args.count("threads")) hits_args.insert(hits_args.end(), {"--threads", fmt::format("{}", settings.threads)});
    // A separate process keeps the memory used here for making and loading the collection out of
    // the peak. A failure is only reported, and the comparison with the peer still goes ahead.
    const ChildRun program_run = run_child(hits_args);
    if (program_run.status == 0) {
        std::cout << fmt::format("telmora_hits: {:.3f} s, peak memory {:.0f} MB", program_run.seconds,
                                 static_cast<double>(program_run.peak_kb) / 1024.0)
                  << std::endl;
    } else {
        std::cout << "telmora_hits: failed " << program_run.output << std::endl;
    }

    const fs::path cells_file = work / "cells.f32";
    dump_cells(loaded.client, loaded.id, search.plan(), cells_file);
    // numpy comes from the distribution's package, which belongs to the system interpreter.
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // The shape comes from the plan rather than from the options, because it must match the rows
    // and columns dump_cells wrote. The window is given in rows here, not in seconds.
    const ChildRun peer = run_child({python, args["peer"].as<std::string>(), "--cells", cells_file.string(), "--rows",
                                     fmt::format("{}", search.plan().end_row() - search.plan().first_row()), "--bins",
                                     fmt::format("{}", search.plan().end_column() - search.plan().first_column()),
                                     "--window", fmt::format("{}", search.plan().window_rows())});
    std::cout << peer.output;
    const auto peer_rate = rate_of(peer.output, "numpy:");
    // The rate is a divisor below, so a missing, zero or negative one ends the run with exit code
    // 1.
    if (peer.status != 0 || !peer_rate || *peer_rate <= 0.0) {
        std::cout << "numpy: peer failed\n";
        return 1;
    }
    // The peer's figure is taken as millions of cells per second, so the search's rate is scaled
    // to match: 500e6 cells/s against 50 gives 10.0x.
    std::cout << fmt::format("ratio: {:.1f}x the numpy peer\n", rate / 1e6 / *peer_rate);
    std::cout << "load average: " << load_average() << std::endl;
    // The stop request comes before the join, so that the join does not wait for a worker that was
    // not told to finish.
    loaded.client->request_stop();
    loaded.client->join_load_collection_worker();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("bench_hits", "Drift search throughput against a numpy peer");
    options.add_options()("rows", "rows (time) of the collection", cxxopts::value<std::int64_t>()->default_value("4096"))(
        "bins", "frequency bins of the collection", cxxopts::value<std::int64_t>()->default_value("8192"))(
        "window", "rows of a search window", cxxopts::value<std::int64_t>()->default_value("2048"))(
        "threads", "search threads (default one per core)", cxxopts::value<int>())(
        "rounds", "timed searches, the best is kept", cxxopts::value<int>()->default_value("3"))(
        "peer", "numpy peer script", cxxopts::value<std::string>()->default_value(TELMORA_SOURCE_DIR "/bench/hits_peer.py"))(
        "h,help", "this help");
    // Parsing is inside the try block, so a bad option ends with a message and exit code 1 like
    // any other failure.
    try {
        const auto args = options.parse(argc, argv);
        if (args.count("help")) {
            std::cout << options.help() << std::endl;
            return 0;
        }
        test::register_test_loggers();
        // Keeps messages below error level from mixing with the printed figures.
        set_sink_level(0, spdlog::level::err);
        return run(args);
    } catch (const std::exception& error) {
        std::cerr << "bench_hits: " << error.what() << std::endl;
        return 1;
    }
}
