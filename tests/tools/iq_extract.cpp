// Cuts a region's raw samples out of a finished collection and writes them to a file, as
// the viewer's raw-data panel does with its file processor:
//   iq_extract --collection D --time T0:T1 --freq F0:F1 [--proc ID] [--settings YAML] [--name STEM]
// D is a data directory; its public folder must hold exactly one collection, read without
// hash checks (its tile indexes and tiles are checked all the same). --settings loads
// the file sink's settings; --name chooses a custom stem.
// Prints what was assembled, extracted and written, or "error: TEXT" and exits with 1.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <cxxopts.hpp>
#include <fmt/format.h>

#include "client/backends/local_backend_client.h"
#include "client/frontend/iq_proc_sinks/file_sink.h"
#include "client/frontend/iq_proc_sinks/file_sink_naming.h"
#include "client/frontend/iq_proc_sinks/noop_file_proc.h"
#include "client/portal/iq_assembler.h"
#include "client/portal/raw_data_processing.h"
#include "common/config.h"
#include "common/logging.h"
#include "common/whole_number.h"
#include "tests/support/single_local_collection.h"

namespace fs = std::filesystem;
using namespace telmora;

namespace {

// The listing and the load of a collection on the local disk end well within this.
constexpr std::chrono::seconds kLoadLimit{60};

// "A:B" as two numbers.
std::pair<double, double> parse_range(const std::string& text, const char* option) {
    // Cuts at the first colon: "10:12.5" gives 10 and 12.5, while in "1:2:3" the right part is
    // "2:3", which is not one number. A missing colon leaves both values empty, so the single
    // check below covers every malformed form.
    const auto colon = text.find(':');
    const std::optional<double> low = colon == std::string::npos ? std::nullopt : whole_double(text.substr(0, colon));
    const std::optional<double> high = colon == std::string::npos ? std::nullopt : whole_double(text.substr(colon + 1));
    if (!low || !high) throw std::runtime_error(fmt::format("--{} needs two numbers as FROM:TO, not {}", option, text));
    return {*low, *high};
}

int run(const cxxopts::ParseResult& args) {
    // Both ranges and the processor id are checked before the collection is loaded, so a mistyped
    // option fails without waiting for the disk.
    const auto [t0, t1] = parse_range(args["time"].as<std::string>(), "time");
    const auto [f0, f1] = parse_range(args["freq"].as<std::string>(), "freq");
    const std::string proc_id = args["proc"].as<std::string>();
    // The only id accepted is that of the processor constructed below, which is also the default
    // of --proc.
    if (proc_id != NoopFileProc::kId) throw std::runtime_error(fmt::format("Failed to find proc {}", proc_id));

    // Has to come before the first use of Config, such as share_path() below.
    Config::create_instance();
    const auto [client, id] =
        test::load_single_local_collection(args["collection"].as<std::string>(), "iq_extract", kLoadLimit);
    const auto collection = client->get_loaded_collection(id);

    // The sink starts with its own settings; --settings replaces them before anything is derived
    // from them.
    FileSink sink(collection, Config::share_path());
    if (args.count("settings")) sink.reload_config(fs::absolute(args["settings"].as<std::string>()).string());
    // Resolved only after the reload, which can change output_dir. The same folder then serves the
    // stem check, the failure message and the printed paths.
    const fs::path out_dir = resolve_output_dir(sink.settings().output_dir, Config::share_path());
    if (args.count("name")) {
        const std::string stem = args["name"].as<std::string>();
        // The verdict is a text: "Valid" lets the stem through, and anything else is itself the
        // message shown to the user.
        if (const std::string verdict = validate_file_stem(stem, out_dir); verdict != "Valid") {
            throw std::runtime_error(verdict);
        }
        // The stem goes together with the "custom" pattern; without --name the pattern from the
        // settings stays in force.
        sink.set_pattern("custom");
        sink.set_custom_file_name(stem);
    }

    {
        // The inner block destroys the assembler, the processor and the outputs before the client
        // they draw on is stopped.
        IQAssembler assembler(client, id, "proc");
        NoopFileProc proc;
        RawDataOutputs outputs;
        // The last two bounds are the power range, left at zero because only time and frequency
        // select samples here. The null first sink leaves the file sink as the sole receiver.
        const RawDataResult result =
            run_raw_data(assembler, *collection->metadata, PortalBounds(t0, t1, f0, f1, 0, 0), proc_id, proc,
                         RawDataSinks{nullptr, &sink}, outputs, nullptr, fetch_named_logger("IQAssembler"));
        // The counts and the extraction are printed before the result is checked, so a failed run
        // still shows how far it got.
        const IQAssembler::AssemblyCounts counts = assembler.last_assembly();
        if (assembler.state() != IQAssembler::kIdle) {
            std::cout << fmt::format("assembled: {} region(s), {} tile(s) written, {} missing, {} damaged\n",
                                     counts.regions, counts.written, counts.missing, counts.damaged);
        }
        if (outputs.extracted.ready) {
            const ExtractedIQ& e = outputs.extracted;
            // The sample count is taken from the first channel, with 0 printed when there is none
            // to index.
            std::cout << fmt::format("extracted: {} channels x {} samples at {} Hz, centre {} Hz\n", e.channels.size(),
                                     e.channels.empty() ? 0 : e.channels[0].size(), e.bandwidth, e.center_freq);
        }
        // Stopping and joining come before the throws below, so the failure paths also leave with
        // the assembler's worker ended.
        assembler.request_stop();
        assembler.join();
        if (!result.succeeded) throw std::runtime_error(result.error);
        // The run's result and the sink's state are separate, and both must be good before a path
        // is printed.
        if (sink.output_state() != FileSink::kComplete) {
            throw std::runtime_error(fmt::format("The file sink could not write into {}", out_dir.string()));
        }
        // Fetched after the run, so the printed name is the one the sink holds once its writing is
        // over.
        const FileSink::Settings s = sink.settings();
        if (s.filetype == "cf32") {
            // With stem "cap", two channels and byte order 0 this gives cap.2chan.cf32_be; other
            // byte orders end in le. The pattern must stay in step with the sink's own naming.
            std::cout << fmt::format("wrote {}\n", (out_dir / fmt::format("{}.{}chan.cf32_{}", s.file_name,
                                                                           outputs.file.channels.size(),
                                                                           s.byte_order == 0 ? "be" : "le"))
                                                       .string());
        } else {
            std::cout << fmt::format("wrote {}\n", (out_dir / (s.file_name + ".sigmf-data")).string());
            std::cout << fmt::format("wrote {}\n", (out_dir / (s.file_name + ".sigmf-meta")).string());
        }
    }
    // The stop request precedes the join, which waits for the worker.
    client->request_stop();
    client->join_load_collection_worker();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("iq_extract", "Writes the raw samples of a region of a collection to a file");
    options.add_options()("collection", "data directory whose public folder holds the collection",
                          cxxopts::value<std::string>())("time", "T0:T1, seconds since the epoch",
                                                         cxxopts::value<std::string>())(
        "freq", "F0:F1 in Hz", cxxopts::value<std::string>())(
        "proc", "processor id", cxxopts::value<std::string>()->default_value(NoopFileProc::kId))(
        "settings", "file sink settings (YAML)", cxxopts::value<std::string>())(
        "name", "custom file stem", cxxopts::value<std::string>())("h,help", "this text");
    try {
        const auto args = options.parse(argc, argv);
        // Tested before the required options, so --help works alone.
        if (args.count("help")) {
            std::cout << options.help() << "\n";
            return 0;
        }
        if (!args.count("collection") || !args.count("time") || !args.count("freq")) {
            throw std::runtime_error("--collection, --time and --freq are required");
        }
        // The names are added before the loggers are created, and both precede run(), which
        // fetches one by name. Sink 0 then passes errors only, keeping log lines from crowding the
        // results.
        add_viewer_logger_names();
        create_console_loggers();
        set_sink_level(0, spdlog::level::err);
        return run(args);
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << "\n";
        return 1;
    }
}
