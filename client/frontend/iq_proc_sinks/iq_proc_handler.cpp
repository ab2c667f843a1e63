/*
 * Turns requests into runs and shows their outcome. request_proc leaves a region and an id under
 * the handler mutex, request_handler checks them and starts a worker, and proc_worker settles the
 * result through finish_run. The drawing methods read that result through the locked accessors.
 * The map of processors is filled before the request thread starts and isn't changed afterwards,
 * so it is read without a lock.
 */
#include "client/frontend/iq_proc_sinks/iq_proc_handler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "client/frontend/iq_proc_sinks/iq_settings_paths.h"
#include "client/frontend/iq_proc_sinks/natural_audio_proc.h"
#include "client/frontend/iq_proc_sinks/noop_file_proc.h"
#include "common/config.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/wrapped_text.h"
#include "common/logging.h"

namespace telmora {
namespace {

constexpr auto kRequestPass = std::chrono::milliseconds(100);
constexpr std::int32_t kAutoResize = 64;

std::vector<std::shared_ptr<IQProcIface>> built_in_processors() {
    return {std::make_shared<NaturalAudioProc>(), std::make_shared<NoopFileProc>()};
}

// Creates a settings folder; false (logged) when it cannot be made.
bool make_settings_dir(const std::filesystem::path& dir, spdlog::logger& logger) {
    // create_directories doesn't throw for a folder that already exists, so only real failures
    // reach the handler below.
    try {
        std::filesystem::create_directories(dir);
        return true;
    } catch (const std::filesystem::filesystem_error& error) {
        logger.error("Could not create the settings folder {}: {}", dir.string(), error.what());
        return false;
    }
}

}  // namespace

IQProcHandler::IQProcHandler(std::shared_ptr<BaseBackendClient> backend_client, std::shared_ptr<TelCollection> collection)
    : IQProcHandler(std::move(backend_client), std::move(collection), built_in_processors()) {}

// The collection must not be null. It is moved into its member first, and the later initialisers
// read that member, so collection_ has to stay declared before collection_id_ and file_sink_.
IQProcHandler::IQProcHandler(std::shared_ptr<BaseBackendClient> backend_client, std::shared_ptr<TelCollection> collection,
                             const std::vector<std::shared_ptr<IQProcIface>>& processors)
    : backend_client_(std::move(backend_client)),
      collection_(std::move(collection)),
      collection_id_(collection_->get_basename()),
      file_sink_(collection_, Config::share_path()) {
    logger_ = get_child_logger("IQProcHandler", collection_id_);
    assembler_ = std::make_shared<IQAssembler>(backend_client_, collection_id_, "proc");
    start(processors);
}

void IQProcHandler::start(const std::vector<std::shared_ptr<IQProcIface>>& processors) {
    // Of two processors with the same id, the later one replaces the earlier.
    for (const auto& proc : processors) processors_[proc->id()] = proc;
    for (const auto& [id, proc] : processors_) {
        for (const std::string& field : proc->required_fields()) {
            if (field == "collect_id") {
                proc->provide_field(field, collection_id_);
            } else {
                logger_->warn("Unknown extra field: {}", field);
            }
        }
        proc->start();
    }
    // The file processor is preselected, so there is a sink to draw before the first run. Without
    // it, both the active processor and the active sink stay null.
    const auto file_proc = processors_.find(NoopFileProc::kId);
    active_proc_ = file_proc != processors_.end() ? file_proc->second : nullptr;
    if (active_proc_) {
        const IQProcOutput kind = active_proc_->output_type();
        active_sink_ = sink_for(kind);
        if (static_cast<std::int32_t>(kind) > static_cast<std::int32_t>(IQProcOutput::FILE)) {
            logger_->critical("DEVELOPER ERROR");
        } else if (active_sink_ == nullptr) {
            logger_->critical("IMPLEMENT ME");
        }
        current_proc_id_ = active_proc_->id();
        requested_proc_id_ = current_proc_id_;
    }
    // Started last: from here on the members set above are visible to a second thread, and they
    // were written without locks.
    request_thread_ = std::make_shared<std::thread>([this] { request_handler(); });
}

// The order matters. The token and the assembler are stopped first so that a worker blocked on
// tiles can end, then the threads are joined. The assembler is released last because a run works
// on a plain reference to it.
IQProcHandler::~IQProcHandler() {
    logger_->debug("~IQProcHandler");
    request_stop();
    assembler_->request_stop();
    assembler_->join();
    join();
    assembler_.reset();
}

SinkBase* IQProcHandler::sink_for(IQProcOutput kind) {
    if (kind == IQProcOutput::AUDIO) return &audio_sink_;
    if (kind == IQProcOutput::FILE) return &file_sink_;
    return nullptr;
}

void IQProcHandler::request_proc(const std::shared_ptr<const PortalBounds>& bounds, const std::string& proc_id) {
    logger_->debug("request_proc {}", bounds ? bounds->to_string() : std::string("(none)"));
    {
        std::lock_guard lock(handler_mutex_);
        // The region is copied, so the run doesn't depend on the caller's object. A second request
        // made before the thread wakes overwrites the first.
        requested_bounds_ = bounds ? std::make_shared<const PortalBounds>(*bounds) : nullptr;
        requested_proc_id_ = proc_id;
        new_request_ = true;
    }
    handler_cv_.notify_all();
}

// Sets the run's token directly as well as the flag, so the worker can see the stop without
// waiting for the request thread. Without a current run there is no token, and only the flag is
// set.
void IQProcHandler::request_stop() {
    stop_ = true;
    std::lock_guard lock(handler_mutex_);
    if (run_cancel_) *run_cancel_ = true;
    handler_cv_.notify_all();
}

void IQProcHandler::join() {
    std::shared_ptr<std::thread> worker;
    std::shared_ptr<std::thread> request_thread;
    {
        std::lock_guard lock(handler_mutex_);
        stop_ = true;
        exit_ = true;
        if (run_cancel_) *run_cancel_ = true;
        // The thread pointers are moved out under the lock and joined after it is released,
        // because both threads need this mutex to finish. A second call finds them null and joins
        // nothing.
        worker = std::move(worker_);
        request_thread = std::move(request_thread_);
    }
    handler_cv_.notify_all();
    // A run waiting for its extraction ends once the assembler stops.
    if (assembler_) assembler_->request_stop();
    if (worker && worker->joinable()) worker->join();
    if (request_thread && request_thread->joinable()) request_thread->join();
}

// The request thread's loop. It holds the handler mutex except while waiting, while asking for the
// sink and while joining an old worker. Exit is tested before stop because join sets both flags.
void IQProcHandler::request_handler() {
    logger_->debug("request_handler");
    std::unique_lock lock(handler_mutex_);
    for (;;) {
        // Passes of at most 100 ms; requests, stops and the exit wake the thread at once.
        handler_cv_.wait_for(lock, kRequestPass, [&] { return exit_.load() || stop_.load() || new_request_.load(); });
        if (exit_.load()) {
            logger_->debug("request_handler: Exit requested");
            return;
        }
        if (stop_.load()) {
            logger_->debug("request_handler: Stop requested");
            if (run_cancel_) *run_cancel_ = true;
            // The outcome is set here without waiting for the worker, which may still be winding
            // down. A request that is also pending keeps its flag and is taken up on the next
            // pass.
            state_ = kFailed;
            error_text_ = kStoppedEarly;
            stop_ = false;
            handler_cv_.notify_all();
            continue;
        }
        // Taking the flag clears it; a pass that merely timed out ends here.
        if (!new_request_.exchange(false)) continue;
        // The flag is already cleared, so a request made during a run is dropped, not queued.
        if (state_ == kRunning) {
            logger_->debug("request_handler: Process already in progress, cannot interrupt");
            continue;
        }
        if (!requested_bounds_) {
            state_ = kFailed;
            error_text_ = "Requested bounds empty";
            handler_cv_.notify_all();
            continue;
        }
        if (processors_.find(requested_proc_id_) == processors_.end()) {
            logger_->debug("request_handler: Failed to find proc {}", requested_proc_id_);
            state_ = kFailed;
            error_text_ = fmt::format("Failed to find proc {}", requested_proc_id_);
            handler_cv_.notify_all();
            continue;
        }
        // Only a succeeded run is kept; a failed or stopped one may be asked for again.
        if (state_ == kSucceeded && current_bounds_ && *current_bounds_ == *requested_bounds_ &&
            current_proc_id_ == requested_proc_id_) {
            // Changed settings set a dirty flag, which makes an otherwise identical request run
            // again.
            const bool proc_dirty = active_proc_ && active_proc_->dirty.load();
            // active_sink locks the sink mutex, so the handler mutex is given up around the call.
            lock.unlock();
            SinkBase* sink = active_sink();
            const bool sink_dirty = sink != nullptr && sink->dirty.load();
            lock.lock();
            // The state stays at succeeded, so the progress view goes on showing the existing
            // output.
            if (!proc_dirty && !sink_dirty) {
                logger_->debug("Request bounds, proc name are the same, and nothing is dirty. Don't re-rerun");
                continue;
            }
        }
        // The previous worker may still be ending after a stop. The lock is released for the join
        // because finish_run needs it; holding it would deadlock. Moving the pointer out first
        // keeps join() from joining the same thread too.
        if (worker_) {
            std::shared_ptr<std::thread> finished = std::move(worker_);
            lock.unlock();
            if (finished->joinable()) finished->join();
            finished.reset();
            lock.lock();
            // join() may have run while the lock was free and has then already collected the
            // threads. A worker started now would be joined by nobody.
            if (exit_.load()) continue;
        }
        current_bounds_ = requested_bounds_;
        current_proc_id_ = requested_proc_id_;
        state_ = kRunning;
        // A new token for each run, shared with its worker, so a stop meant for an earlier run
        // doesn't carry over to this one.
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        run_cancel_ = cancel;
        handler_cv_.notify_all();
        // The new worker needs the handler mutex for its first step, so it waits until this loop
        // releases it in the next wait; by then worker_ is set.
        worker_ = std::make_shared<std::thread>([this, cancel] { proc_worker(cancel); });
    }
}

// Body of one run. It copies the request under the lock and then works without it, so the GUI can
// go on reading the state during a long extraction.
void IQProcHandler::proc_worker(std::shared_ptr<std::atomic<bool>> cancel) {
    logger_->debug("proc_worker");
    PortalBounds bounds;
    std::string proc_id;
    std::shared_ptr<IQProcIface> proc;
    {
        std::lock_guard lock(handler_mutex_);
        bounds = *current_bounds_;
        proc_id = current_proc_id_;
        const auto found = processors_.find(proc_id);
        if (found != processors_.end()) proc = found->second;
        active_proc_ = proc;
    }
    // The id was checked before the start, but a later request may have replaced it while the old
    // worker was being joined.
    if (!proc) {
        const std::string error = fmt::format("Failed to find proc {}", proc_id);
        logger_->debug("{}", error);
        finish_run(cancel, kFailed, error);
        return;
    }
    logger_->debug("Found processor {}", proc_id);
    // Handed to run_raw_data as its stop test. It covers Cancel through the token and the end of
    // the handler through exit_.
    const auto stopped = [&] {
        if (!cancel->load() && !exit_.load()) return false;
        logger_->debug("proc_worker: Stop requested");
        return true;
    };
    RawDataResult result;
    // An exception leaving a thread's function would end the whole program, so it becomes a failed
    // run with the exception's text.
    try {
        result = run_raw_data(*assembler_, *collection_->metadata, bounds, proc_id, *proc,
                              RawDataSinks{&audio_sink_, &file_sink_}, outputs_, stopped, logger_);
    } catch (const std::exception& error) {
        logger_->error("proc_worker: {}", error.what());
        result.succeeded = false;
        result.error = error.what();
    }
    if (!result.succeeded) {
        finish_run(cancel, kFailed, result.error);
        return;
    }
    {
        // Published only after a success, so a failed or stopped run leaves the sink of the
        // earlier output active.
        std::lock_guard lock(sink_mutex_);
        active_sink_ = result.sink;
    }
    // The output now stands for the sink's settings; the flag would otherwise make the next
    // identical request run again.
    if (result.sink != nullptr) result.sink->dirty = false;
    {
        // Stored before finish_run reports success, so a reader who sees the succeeded state gets
        // this run's share, not that of the run before.
        std::lock_guard lock(handler_mutex_);
        uncovered_share_ = result.uncovered_share;
    }
    finish_run(cancel, kSucceeded, "");
}

void IQProcHandler::finish_run(const std::shared_ptr<std::atomic<bool>>& cancel, std::int32_t state,
                               const std::string& error) {
    {
        // request_stop sets the token under this same mutex, so a Cancel either comes before this
        // block and decides the outcome, or finds the run already settled.
        std::lock_guard lock(handler_mutex_);
        if (cancel->load()) {
            // Cancelled: whatever the run reached, the outcome stays "stopped".
            state_ = kFailed;
            error_text_ = kStoppedEarly;
        } else {
            state_ = state;
            error_text_ = error;
        }
        if (run_cancel_ == cancel) run_cancel_.reset();
        // Raised after the outcome is written and under the same lock, so a caller who sees the
        // new count and then asks for the state doesn't get the running one.
        ++runs_ended_;
    }
    handler_cv_.notify_all();
}

// The two folders are handled separately: if one can't be made, its files are skipped and the
// other group is still reloaded. The file names come from the ids, so changing an id also changes
// which settings file is read.
void IQProcHandler::reload_config() {
    const std::filesystem::path share = Config::share_path();
    const std::filesystem::path sinks = iq_sink_settings_dir(share);
    if (make_settings_dir(sinks, *logger_)) {
        audio_sink_.reload_config((sinks / settings_file_name(audio_sink_.id())).string());
        file_sink_.reload_config((sinks / settings_file_name(file_sink_.id())).string());
    }
    const std::filesystem::path procs = iq_proc_settings_dir(share);
    if (make_settings_dir(procs, *logger_)) {
        for (const auto& [id, proc] : processors_) proc->reload_config((procs / settings_file_name(id)).string());
    }
}

// Walks the map to the given position, so indexes follow the sorted ids and stay stable for the
// handler's life. An index at or past the count throws.
std::shared_ptr<IQProcIface> IQProcHandler::processor_at(std::size_t index) const {
    if (index >= processors_.size()) {
        throw std::out_of_range(fmt::format("processor index {} is not below {}", index, processors_.size()));
    }
    return std::next(processors_.begin(), static_cast<std::ptrdiff_t>(index))->second;
}

std::string IQProcHandler::proc_id(std::size_t index) const { return processor_at(index)->id(); }

std::string IQProcHandler::proc_description(std::size_t index) const { return processor_at(index)->description(); }

IQProcOutput IQProcHandler::proc_output(std::size_t index) const { return processor_at(index)->output_type(); }

std::int32_t IQProcHandler::state() const {
    std::lock_guard lock(handler_mutex_);
    return state_;
}

std::string IQProcHandler::error_text() const {
    std::lock_guard lock(handler_mutex_);
    return error_text_;
}

double IQProcHandler::uncovered_share() const {
    std::lock_guard lock(handler_mutex_);
    return uncovered_share_;
}

// The sink pointer has its own mutex because the worker replaces it while the GUI thread draws.
SinkBase* IQProcHandler::active_sink() {
    std::lock_guard lock(sink_mutex_);
    return active_sink_;
}

// Shows the processor's own settings, followed by those of the sink its output goes to. Processors
// with the same output type share that sink and therefore its settings.
void IQProcHandler::show_proc_settings(std::size_t index) {
    bool open = true;
    if (!ImGui::BeginPopupModal(kSettingsPopup, &open, kAutoResize)) return;
    // A bad index leaves the popup empty instead of throwing, as ImGui requires EndPopup once
    // BeginPopupModal has returned true.
    if (index < processors_.size()) {
        const auto proc = processor_at(index);
        proc->show_settings();
        const auto kind = static_cast<std::int32_t>(proc->output_type());
        if (kind == static_cast<std::int32_t>(IQProcOutput::AUDIO)) {
            audio_sink_.show_settings();
        } else if (kind == static_cast<std::int32_t>(IQProcOutput::FILE)) {
            file_sink_.show_settings();
        } else if (kind > static_cast<std::int32_t>(IQProcOutput::FILE)) {
            logger_->error("DEVELOPER ERROR: missing sink type in show_proc_settings");
        } else if (kind != static_cast<std::int32_t>(IQProcOutput::NONE)) {
            logger_->critical("IMPLEMENT ME");
        }
    }
    ImGui::EndPopup();
}

namespace {

const ImVec4 kWarningColour(1.0f, 0.6f, 0.2f, 1.0f);

std::string uncovered_share_text(double share) {
    const double percent = 100.0 * std::clamp(share, 0.0, 1.0);
    // A sliver is never shown as 0 % nor a near-total gap as 100 %.
    double shown = std::round(percent);
    // Near both ends one decimal is kept and rounded away from the limit: a share of 0.0004 is
    // 0.04 % and shows as 0.1, and 0.9996 is 99.96 % and shows as 99.9. Exactly 0 and 1 still give
    // 0 and 100.
    if (percent < 1.0) shown = std::ceil(percent * 10.0) / 10.0;
    if (percent > 99.0) shown = std::floor(percent * 10.0) / 10.0;
    return fmt::format("No raw data in {}% of the region: it plays as silence there.", shown);
}

}  // namespace

void IQProcHandler::show_progress() {
    // Read once, so one drawing pass keeps to a single state even if the run ends meanwhile.
    const std::int32_t state = this->state();
    if (state == kRunning) {
        ImGui::Text("preparing raw data %c", imgui_utils::spinner());
        // The assembly is the long part of a run: how many of its tiles are in.
        const IQAssembler::Progress progress = assembly_progress();
        // Without a total there is no fraction to draw, and the test also prevents a division by
        // zero.
        if (progress.total > 0) {
            const std::string text = fmt::format("Tiles assembled: {} of {}", progress.done, progress.total);
            ImGui::ProgressBar(static_cast<float>(progress.done) / static_cast<float>(progress.total),
                               ImVec2(ImGui::CalcTextSize(text.c_str()).x * 1.5f, 0.0f), text.c_str());
        }
        if (ImGui::Button("Cancel")) {
            // Only asks for the stop and closes the popup; the worker ends in its own time, so the
            // GUI thread doesn't wait for it.
            request_stop();
            ImGui::CloseCurrentPopup();
        }
        // Leaves before the sink is drawn, so no earlier output appears beside the progress of a
        // new run.
        return;
    }
    if (state == kFailed) {
        ImGui::TextUnformatted("Raw data processing failed.");
        const std::string why = error_text();
        if (!why.empty()) gui::wrapped_text(kWarningColour, why);
        if (ImGui::Button("OK")) ImGui::CloseCurrentPopup();
        return;
    }
    if (state == kSucceeded) {
        ImGui::TextUnformatted("Raw data processed successfully.");
        const double uncovered = uncovered_share();
        if (uncovered > 0.0) {
            // Samples where no tile was are zeros: say how much of what plays is silence.
            gui::wrapped_text(kWarningColour, uncovered_share_text(uncovered));
        }
    }
    // Reached after a success and also before any run, when the sink chosen at the start is drawn
    // without a result line.
    SinkBase* sink = active_sink();
    if (sink != nullptr) {
        sink->show_output();
    } else {
        ImGui::TextUnformatted("No output active");
    }
}

// The flags follow the active sink, so they can change when a run with another output type
// succeeds.
std::int32_t IQProcHandler::sink_window_flags() {
    SinkBase* sink = active_sink();
    return sink != nullptr ? sink->window_flags() : kAutoResize;
}

}  // namespace telmora
