// Runs one headless job on the raw files of one object of an archive file list,
// on local resources only, with DIR as the active local backend:
//   run_job [--list FILE] [--object NAME] --data DIR [--download-only] [--bin-hz HZ]
//           [--limit-num-ffts N] [--iq] [--swap-iq] [--inv-chan-order] [--force-clean]
// Prints the engine's log, each stage as it begins and the progress, and ends with one
// line "COMPLETED: collection <id> in <public folder>" (a download-only job: "COMPLETED:
// <n> files in <downloads folder>"), "STOPPED: ..." or "FAILED: ..."; exits 0 only after
// COMPLETED. Ctrl+C stops the job and waits for it.
//   run_job --data DIR --configure-only
// only makes DIR the active local backend of the configuration and exits.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <cxxopts.hpp>
#include <fmt/format.h>

#include "common/config.h"
#include "common/logging.h"
#include "common/storage/object_name.h"
#include "server/engine/engine.h"
#include "server/engine/oda_file_list.h"

namespace {

// Written by the signal handler and polled by the wait loop in main, so it must be a type that
// both may touch at once. It is never reset: one signal is enough for the whole run.
std::atomic<bool> interrupted{false};

// Does nothing but set the flag, because very little is allowed inside a signal handler. Printing
// and calling the engine are left to main's loop.
void on_interrupt(int) { interrupted = true; }

// Every ending after option parsing goes through here, so that the verdict is the last line.
// stderr is flushed first to keep earlier messages ahead of it, and the loggers are dropped only
// after the line is out. The code is handed back for main to return.
int finish(const std::string& line, int code) {
    std::fflush(stderr);
    fmt::print("{}\n", line);
    std::fflush(stdout);
    spdlog::drop_all();
    return code;
}

// `object` is both input and output: an empty name is replaced by the one chosen here, which the
// caller then prints. Failures are thrown as runtime_error and become main's FAILED line, so a
// returned selection always has at least one file.
telmora::ODAFileSet object_files(const std::filesystem::path& list_path, std::string& object) {
    std::ifstream stream(list_path, std::ios::binary);
    if (!stream) throw std::runtime_error(fmt::format("Cannot open the file list {}", list_path.string()));
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    std::vector<std::string> refused;
    // Two kinds of failure are kept apart: a result that tests false rejects the whole list, while
    // entries in `refused` are only reported on stderr and the run goes on with the files that
    // were returned.
    const auto files = telmora::read_oda_file_list(bytes, &refused);
    if (!files) throw std::runtime_error(fmt::format("Could not verify {}", list_path.string()));
    for (const auto& message : refused) fmt::print(stderr, "{} refused: {}\n", list_path.string(), message);
    // Must stay ahead of the next line, which dereferences begin().
    if (files->empty()) throw std::runtime_error(fmt::format("The file list {} is empty", list_path.string()));
    if (object.empty()) object = (*files->begin())->object;
    telmora::ODAFileSet selection;
    for (const auto& f : *files)
        if (f->object == object) selection.insert(f);
    if (selection.empty())
        throw std::runtime_error(fmt::format("The file list {} has no files of object {}", list_path.string(), object));
    return selection;
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("run_job", "One headless local-only job on the files of one object");
    options.add_options()("list", "archive file list (default: oda_files_valid.fb of the share directory)",
                          cxxopts::value<std::string>())("object", "object name (default: the list's first object)",
                                                         cxxopts::value<std::string>()->default_value(""))(
        "data", "data directory of the local backend", cxxopts::value<std::string>())(
        "download-only", "stop after the download")(
        "bin-hz", "desired frequency bin size in Hz", cxxopts::value<float>()->default_value("10"))(
        "limit-num-ffts", "FFTs per channel to process (0: all)", cxxopts::value<std::uint64_t>()->default_value("0"))(
        "iq", "also make the raw-data (IQ) tiles")("swap-iq", "the recorder swapped I and Q")(
        "inv-chan-order", "the channels are stored in inverted order")(
        "force-clean", "delete the collection's earlier prep files first")(
        "configure-only", "make DIR the active local backend of the configuration and exit")("h,help", "this help");
    // Declared outside the try block because the steps after parsing still need these values.
    std::string data_dir;
    std::string object;
    std::filesystem::path list_path;
    bool download_only = false;
    telmora::JobParams params;
    bool iq_given = false;
    bool configure_only = false;
    try {
        const auto args = options.parse(argc, argv);
        // Help that was asked for goes to stdout with exit code 0. A missing --data prints the
        // same text to stderr with code 2, the code for usage errors; failures of the job itself
        // return 1.
        if (args.count("help") || !args.count("data")) {
            std::fputs(options.help().c_str(), args.count("help") ? stdout : stderr);
            return args.count("help") ? 0 : 2;
        }
        // The path is compared as a string with those of the configured backends and may be stored
        // there, so it must not depend on the working directory. From /work, "a/../data" becomes
        // "/work/data".
        data_dir = std::filesystem::absolute(args["data"].as<std::string>()).lexically_normal().string();
        object = args["object"].as<std::string>();
        telmora::require_valid_object_name(object);
        download_only = args.count("download-only") > 0;
        params.desired_bin_size = args["bin-hz"].as<float>();
        params.limit_num_ffts = args["limit-num-ffts"].as<std::uint64_t>();
        // Kept aside instead of going straight into params, since the final value also depends on
        // the configuration, which is not loaded yet.
        iq_given = args.count("iq") > 0;
        params.swap_iq = args.count("swap-iq") > 0;
        params.inv_chan_order = args.count("inv-chan-order") > 0;
        params.force_clean = args.count("force-clean") > 0;
        configure_only = args.count("configure-only") > 0;
        list_path = args.count("list") ? std::filesystem::path(args["list"].as<std::string>())
                                       : telmora::get_share_dir() / telmora::kOdaFileListName;
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n{}", e.what(), options.help());
        return 2;
    }

    telmora::add_engine_logger_names();
    telmora::create_console_loggers();
    telmora::set_sink_level(0, spdlog::level::info);

    std::shared_ptr<telmora::Engine> engine;
    std::size_t file_count = 0;
    try {
        telmora::Config::create_instance();
        const bool written = telmora::Config::update([&](telmora::ConfigStruct& record) {
            auto& backends = record.server.local_backends;
            // An existing backend with the same path is reused, so repeated runs on one directory
            // do not pile up entries.
            auto found = std::find_if(backends.begin(), backends.end(),
                                      [&](const auto& b) { return b.data_path().string() == data_dir; });
            if (found == backends.end()) {
                telmora::LocalBackendConfig backend;
                backend.name = "run_job";
                backend.authentication_method = "none";
                backend.data_directory = data_dir;
                backends.push_back(backend);
                // push_back may invalidate `found`, so it is taken again from the end of the
                // container.
                found = std::prev(backends.end());
            }
            // The active backend is stored as an index. With two backends and no match, the new
            // one is third and the index becomes 2.
            record.server.current_local_backend = static_cast<std::int32_t>(found - backends.begin());
        });
        if (configure_only) {
            const std::string path = telmora::Config::config_file_path().string();
            // A file that failed to load is kept as it is: the configuration was not made.
            if (!written) {
                // Trailing newlines are cut so that the FAILED message does not end in blank
                // lines.
                std::string cause = telmora::config_error;
                while (!cause.empty() && cause.back() == '\n') cause.pop_back();
                if (cause.empty()) cause = "the file could not be written";
                return finish(fmt::format("FAILED: {} was not changed: {}", path, cause), 1);
            }
            return finish(fmt::format("CONFIGURED: {}", path), 0);
        }
        const auto selection = object_files(list_path, object);
        file_count = selection.size();
        fmt::print("Job on {} files of {}\n", file_count, object);

        // --iq can only switch the tiles on: without it the configured default decides, so leaving
        // it out does not force them off.
        params.enable_iq = iq_given || telmora::Config::config_struct()->server.engine.iq_default;
        params.download_only = download_only;
        // Installed before the engine starts, so a signal during startup is remembered in the flag
        // and acted on in the first pass of the loop below.
        std::signal(SIGINT, on_interrupt);
        std::signal(SIGTERM, on_interrupt);
        engine = std::make_shared<telmora::Engine>(nullptr);
        if (!engine->start(selection, params)) return finish("FAILED: Other job in progress", 1);
    } catch (const std::exception& e) {
        return finish(fmt::format("FAILED: {}", e.what()), 1);
    }

    bool stop_sent = false;
    auto last_print = std::chrono::steady_clock::now();
    // No real stage is expected to be -1, so the first stage seen is printed too.
    int last_stage = -1;
    // Polls every 100 ms, so a stage that begins and ends between two polls is not printed.
    while (engine->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto stage = engine->current_stage();
        if (static_cast<int>(stage) != last_stage) {
            last_stage = static_cast<int>(stage);
            fmt::print("Stage {}\n", telmora::stage_name(stage));
            std::fflush(stdout);
        }
        // Sends the request once, then keeps looping until the engine reports that it no longer
        // runs; leaving here would skip the wait for the job.
        if (interrupted && !stop_sent) {
            fmt::print("Stopping...\n");
            engine->request_stop(telmora::StopReason::USER_REQUEST);
            stop_sent = true;
        }
        if (std::chrono::steady_clock::now() - last_print >= std::chrono::seconds(1)) {
            last_print = std::chrono::steady_clock::now();
            // The counters are loaded one after another while the job runs, so a line is not an
            // exact snapshot. file_index counts from 0: index 0 of 12 files prints as 1/12.
            const auto& d = engine->progress_download;
            fmt::print("{} {} file {}/{} {}/{} bytes, verify {:.0f}%\n", telmora::state_name(engine->current_state()),
                       telmora::stage_name(engine->current_stage()), d.file_index.load() + 1, file_count,
                       d.bytes_done.load(), d.total_bytes.load(), engine->progress_verify.percent.load());
            std::fflush(stdout);
        }
    }
    // The job thread writes its final state just before it clears `running`.
    const auto state = engine->current_state();
    const auto error = engine->current_error_text();
    std::string collection_id;
    std::string public_folder;
    {
        // Copies the results under the engine's own lock. The inner block releases it before
        // engine.reset(), as a mutex must not be destroyed while held.
        std::lock_guard lock(engine->state_mutex);
        collection_id = engine->job.collection_id;
        public_folder = engine->public_dir;
    }
    engine.reset();
    const auto downloads = (std::filesystem::path(data_dir) / "downloads").string();
    switch (state) {
        case telmora::EngineState::COMPLETED:
            if (download_only) return finish(fmt::format("COMPLETED: {} files in {}", file_count, downloads), 0);
            return finish(fmt::format("COMPLETED: collection {} in {}", collection_id, public_folder), 0);
        case telmora::EngineState::STOPPED:
            // A stop counts as not completed, hence exit code 1 even when the user asked for it.
            return finish(fmt::format("STOPPED: partial files kept in {}", downloads), 1);
        default:
            if (error.empty()) return finish(fmt::format("FAILED: {}", telmora::state_name(state)), 1);
            // The error text ends with the cause on a line of its own: the last line names it.
            return finish(fmt::format("FAILED: {}", error.substr(error.find_last_of('\n') + 1)), 1);
    }
}
