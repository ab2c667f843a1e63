// telmora_hits: the drift search over one collection on the command line.
//   telmora_hits (--data DIR | --url URL) [--id ID] [--snr X] [--max-drift HZ_S]
//                [--min-drift HZ_S] [--window SECONDS] [--time T0:T1] [--freq F0:F1]
//                [--out FILE] [--threads N]
// Writes the hits as CSV (standard output or FILE, whole or not at all); on a terminal
// standard error shows a progress bar, then a summary line. Exit 2: arguments that cannot
// be used (with the usage line); 1: the collection cannot be read or searched.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "client/backends/single_collection.h"
#include "client/hits/hits_options.h"
#include "client/hits/hits_source.h"
#include "client/hits/hits_table.h"
#include "client/hits/progress_line.h"
#include "client/signal_search/signal_search.h"
#include "common/logging.h"
#include "common/storage/atomic_file.h"

namespace {

using namespace telmora;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

SearchRegion region_of(const HitsOptions& options, const TMCMetadata& record) {
    SearchRegion region;
    region.time_min = options.time_min.value_or(record.bounds.time.min);
    region.time_max = options.time_max.value_or(record.bounds.time.max);
    region.freq_min = options.freq_min.value_or(record.bounds.freq.min);
    region.freq_max = options.freq_max.value_or(record.bounds.freq.max);
    return region;
}

// Runs the search on its own thread while this one draws the progress.
SearchResult search_with_progress(SignalSearch& search) {
    SearchProgress progress;
    const std::atomic<bool> never{false};
    std::atomic<bool> done{false};
    SearchResult result;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            result = search.run(progress, never);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    ProgressLine line;
    while (!done.load()) {
        line.show(progress.cells_done.load(), progress.cells_total.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    worker.join();
    line.finish();
    if (failure) std::rethrow_exception(failure);
    return result;
}

void write_table(const std::string& path, const std::string& table) {
    if (path.empty()) {
        std::fwrite(table.data(), 1, table.size(), stdout);
        std::fflush(stdout);
        return;
    }
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(table.data()), table.size());
    const AtomicWriteResult written = write_file_atomically(path, bytes);
    if (!written.ok()) throw std::runtime_error(fmt::format("Could not write {}: {}", path, written.error));
}

int run(const HitsOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    HitsSource source(options);
    const auto record = source.client()->get_loaded_collection(source.id())->metadata;
    SignalSearch search(source.client(), source.id(), region_of(options, *record), options.settings);
    const SearchResult result = search_with_progress(search);
    // The whole table is made before anything is written, so a failure leaves no part of it.
    write_table(options.out, hits_csv(result.hits));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cerr << fmt::format("{} windows of {} rows, {} hits, {:.1f} s", result.windows, search.plan().window_rows(),
                             result.hits.size(), seconds)
              << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    HitsOptions options;
    try {
        options = parse_hits_options(argc, argv);
    } catch (const HitsUsageError& error) {
        std::cerr << "error: " << error.what() << "\n" << hits_usage_line() << std::endl;
        return kUsage;
    }
    if (options.help) {
        std::cout << hits_help_text();
        return 0;
    }
    add_viewer_logger_names();
    create_console_loggers();
    // The program's own messages say what failed; the clients' log lines would repeat them.
    set_sink_level(0, spdlog::level::off);
    int status = 0;
    try {
        status = run(options);
    } catch (const HitsUsageError& error) {
        std::cerr << "error: " << error.what() << "\n" << hits_usage_line() << std::endl;
        status = kUsage;
    } catch (const SearchSettingError& error) {
        std::cerr << "error: " << error.what() << "\n" << hits_usage_line() << std::endl;
        status = kUsage;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << std::endl;
        status = kFailed;
    }
    spdlog::drop_all();
    return status;
}
