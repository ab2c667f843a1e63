#pragma once
// Runs raw-data processing for one open collection with IQ data. The raw-data panel sends
// requests (a region and a processor id); the request thread accepts one at a time and
// starts a worker thread per run, which assembles and extracts the region's samples
// through the handler's own IQ assembler, runs the processor and hands its output to the
// audio sink or the file sink. The panel draws the processors' settings and the progress
// view from the GUI thread.
//
// Each run owns a cancel token: Cancel and the owner's stop set it, and a cancelled run
// neither hands anything to a sink nor overwrites the "stopped" outcome.
//
// The handler mutex and the sink mutex are never held together.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "client/backends/base_backend_client.h"
#include "client/frontend/iq_proc_sinks/audio_sink.h"
#include "client/frontend/iq_proc_sinks/file_sink.h"
#include "client/frontend/iq_proc_sinks/iq_proc_iface.h"
#include "client/portal/iq_assembler.h"
#include "client/portal/raw_data_processing.h"
#include "common/portal_bounds.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

class IQProcHandler {
public:
    enum State : std::int32_t { kNoRun = 0, kRunning = 1, kSucceeded = 2, kFailed = 3 };

    // Registers the natural audio processor and the file processor.
    IQProcHandler(std::shared_ptr<BaseBackendClient> backend_client, std::shared_ptr<TelCollection> collection);
    // Registers the given processors instead (keyed by their ids).
    IQProcHandler(std::shared_ptr<BaseBackendClient> backend_client, std::shared_ptr<TelCollection> collection,
                  const std::vector<std::shared_ptr<IQProcIface>>& processors);
    ~IQProcHandler();
    IQProcHandler(const IQProcHandler&) = delete;
    IQProcHandler& operator=(const IQProcHandler&) = delete;

    // Hands a region (null: none) and a processor id to the request thread.
    void request_proc(const std::shared_ptr<const PortalBounds>& bounds, const std::string& proc_id);
    // Stops the current run (Cancel, or the owner before join).
    void request_stop();
    // Ends the run and both threads; the handler takes no requests afterwards.
    void join();
    // Creates the settings folders when missing and reloads every sink and processor.
    void reload_config();

    // GUI thread: the modal settings popup of the processor at `index`, and the progress
    // view inside the panel's "Processing Raw Data" popup.
    void show_proc_settings(std::size_t index);
    void show_progress();
    // ImGui flags of the progress popup: the active sink's, 64 without one.
    std::int32_t sink_window_flags();

    bool enough_memory(const PortalBounds& bounds) const { return assembler_->enough_memory(bounds); }
    bool short_enough(const PortalBounds& bounds) const { return assembler_->short_enough(bounds); }
    std::size_t num_procs() const { return processors_.size(); }
    // Processors in id order; the index must be below num_procs.
    std::string proc_id(std::size_t index) const;
    std::string proc_description(std::size_t index) const;
    IQProcOutput proc_output(std::size_t index) const;
    // Tiles of the current run's region assembled so far, of all of them.
    IQAssembler::Progress assembly_progress() const { return assembler_->progress(); }

    std::int32_t state() const;
    std::string error_text() const;
    // Runs whose worker has ended and settled the outcome (a cancelled one keeps "stopped").
    std::int64_t runs_ended() const { return runs_ended_.load(); }
    // Share (0 to 1) of the last succeeded run's region that held no IQ data.
    double uncovered_share() const;
    // The sink of the last output (the file sink before any run), or null.
    SinkBase* active_sink();
    AudioSink& audio_sink() { return audio_sink_; }
    FileSink& file_sink() { return file_sink_; }

    static constexpr const char* kSettingsPopup = "Settings##iq_proc_popup";

private:
    using Processors = std::map<std::string, std::shared_ptr<IQProcIface>>;

    void start(const std::vector<std::shared_ptr<IQProcIface>>& processors);
    void request_handler();
    // One run over the current request, on the run's worker thread.
    void proc_worker(std::shared_ptr<std::atomic<bool>> cancel);
    void finish_run(const std::shared_ptr<std::atomic<bool>>& cancel, std::int32_t state, const std::string& error);
    std::shared_ptr<IQProcIface> processor_at(std::size_t index) const;
    SinkBase* sink_for(IQProcOutput kind);

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<BaseBackendClient> backend_client_;
    std::shared_ptr<TelCollection> collection_;
    std::string collection_id_;
    std::shared_ptr<IQAssembler> assembler_;

    mutable std::mutex handler_mutex_;
    std::condition_variable handler_cv_;
    std::int32_t state_ = kNoRun;
    std::string error_text_;
    double uncovered_share_ = 0.0;
    std::shared_ptr<std::thread> worker_;
    std::shared_ptr<std::atomic<bool>> run_cancel_;  // the current run's token
    std::atomic<bool> stop_{false};
    std::atomic<bool> exit_{false};
    std::shared_ptr<std::thread> request_thread_;
    std::shared_ptr<const PortalBounds> requested_bounds_;
    std::string requested_proc_id_;
    std::shared_ptr<const PortalBounds> current_bounds_;
    std::string current_proc_id_;
    std::atomic<bool> new_request_{false};
    std::atomic<std::int64_t> runs_ended_{0};

    Processors processors_;
    std::shared_ptr<IQProcIface> active_proc_;

    std::mutex sink_mutex_;
    SinkBase* active_sink_ = nullptr;
    AudioSink audio_sink_;
    FileSink file_sink_;
    // Owned by the worker of the current run; reused from run to run.
    RawDataOutputs outputs_;
};

}  // namespace telmora
