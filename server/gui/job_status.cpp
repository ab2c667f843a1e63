// The Status cell of the object panel: one line per step of the running or last
// job with its icon, progress, elapsed and remaining time, the job's outcome, and
// the Abort dialog.

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <imgui.h>

#include "common/gui/wrapped_text.h"
#include "server/central/tel_central.h"
#include "server/gui/job_status_text.h"

namespace telmora {

namespace {

constexpr const char* kAbort = "Abort?";

// Whole seconds of the system clock. The engine's start times are subtracted from it, so they have
// to be counted on the same clock, and setting the computer's clock shifts the times shown.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Detail texts of the Prep, Stage 1, Stage 2, Stage 3 and Finalize lines. Each is
// rebuilt only once the job has reached its step, so a new job shows the last
// job's texts until then.
enum DetailLine { kPrep, kStage1, kStage2, kStage3, kFinalize, kDetailLines };

std::array<std::string, kDetailLines>& detail_texts() {
    // A single set for the program, kept between frames. It has no lock of its own, so only the
    // thread that draws may use it.
    static std::array<std::string, kDetailLines> texts;
    return texts;
}

// A percentage the figures could not give yet (0 / 0 before the extent is known) reads as 0.
double shown_percent(double percent) { return std::isfinite(percent) ? percent : 0.0; }

// The state of a step's line; while it runs, its elapsed time follows the clock.
EngineState line_state(Engine& engine, EngineStage stage, std::atomic<std::int64_t>* elapsed,
                       const std::atomic<std::int64_t>* start_time) {
    const EngineState state = engine.stage_state(stage);
    // Drawing is what advances the elapsed time: started at 1000 and drawn at 1065, the step
    // stores 65. In any other state the last stored value stays. Pass both pointers or neither,
    // since only elapsed is tested before start_time is used.
    if (state == EngineState::RUNNING && elapsed != nullptr) *elapsed = now_seconds() - start_time->load();
    return state;
}

// The whole line in the state's colour: one space, the icon, one space and the text.
// The text is an item of its own, so that when it wraps its lines stay right of the icon.
void status_line(EngineState state, const std::string& text) {
    std::string icon;
    ImVec4 colour;
    state_icon_and_colour(state, icon, colour);
    ImGui::TextColored(colour, " %s", icon.c_str());
    // The explicit spacing, one blank wide, replaces the style's usual gap between items.
    ImGui::SameLine(0.0f, ImGui::CalcTextSize(" ").x);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    // The unformatted call is needed because the step texts contain percent signs, which a
    // formatting call would take as conversions. It has no colour argument, hence the style colour
    // pushed before it and popped after it.
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
}

}  // namespace

// Builds the lines in the order of the steps, from download to finalize. Within each step
// line_state has to run first, because it refreshes the elapsed time that the text then prints.
// The result is made anew on each call, but the detail texts persist.
std::vector<JobStatusLine> TelCentral::job_status_lines() {
    Engine& engine = engine_;
    EngineStage stage;
    long files = 0;
    {
        // Only the stage and the file count need this mutex. It is released before the progress
        // figures are read, so those may be slightly newer than the stage.
        std::lock_guard lock(engine.state_mutex);
        stage = engine.stage;
        files = static_cast<long>(engine.job.files.size());
    }
    std::vector<JobStatusLine> lines;
    auto& details = detail_texts();
    // Compares positions in EngineStage, so the enumerators must stay in the order in which a job
    // goes through them.
    auto reached = [&](EngineStage step) { return static_cast<int>(stage) >= static_cast<int>(step); };

    DownloadProgress& download = engine.progress_download;
    const EngineState download_state =
        line_state(engine, EngineStage::DOWNLOAD, &download.elapsed, &download.start_time);
    const double download_percent = shown_percent(engine.download_progress());
    // The file index counts from 0, so index 0 of 3 files reads "file 1 of 3". The rate is scaled
    // by a millionth: 12,500,000 shows as 12.500000 MB/s. A percentage of 0 makes the remaining
    // time "N/A".
    lines.push_back({download_state,
                     fmt::sprintf("Download: %1.3f%% (file %ld of %ld) %1.6f MB/s %s T-%s", download_percent,
                                  static_cast<long>(download.file_index.load() + 1), files,
                                  download.rate.load() * 1e-6, format_hms(download.elapsed),
                                  format_remaining_time(download.elapsed, download_percent))});

    VerifyProgress& verify = engine.progress_verify;
    const EngineState verify_state = line_state(engine, EngineStage::VERIFY_MD5, &verify.elapsed, &verify.start_time);
    const double verify_percent = shown_percent(verify.percent);
    lines.push_back({verify_state, fmt::sprintf("Verify MD5: file %ld of %ld: %1.1f%% %s T-%s",
                                                static_cast<long>(verify.file_index.load() + 1), files,
                                                verify_percent, format_hms(verify.elapsed),
                                                format_remaining_time(verify.elapsed, verify_percent))});

    // This line shows no time, so there is nothing for line_state to update.
    const EngineState prep_state = line_state(engine, EngineStage::PREP, nullptr, nullptr);
    if (reached(EngineStage::PREP))
        details[kPrep] = fmt::format("file {} of {}", engine.progress_prep.file_index.load() + 1, files);
    lines.push_back({prep_state, "Prep: " + details[kPrep]});

    struct StageLine {
        EngineStage stage;
        DetailLine line;
        const char* name;
        StageProgress* progress;
    };
    // The three stages differ only in these entries, so one loop serves them all. The pointers
    // lead into the engine's live progress, not to copies.
    const StageLine stage_lines[] = {
        {EngineStage::ONE, kStage1, "Stage 1: ", &engine.progress_stage1},
        {EngineStage::TWO, kStage2, "Stage 2: ", &engine.progress_stage2},
        {EngineStage::THREE, kStage3, "Stage 3: ", &engine.progress_stage3},
    };
    for (const StageLine& line : stage_lines) {
        StageProgress& progress = *line.progress;
        const EngineState line_st = line_state(engine, line.stage, &progress.elapsed, &progress.start_time);
        if (reached(line.stage)) {
            // The total area comes from the prep step and matters only for stage 1; the other two
            // ignore it.
            const double percent = stage_line_percent(line.stage, progress, engine.progress_prep.total_area);
            details[line.line] = stage_detail_text(percent, progress.checkpoints, progress.elapsed);
        }
        // The line is added even when the stage has not been reached, with whatever detail text is
        // stored, or just the name if there is none yet.
        lines.push_back({line_st, line.name + details[line.line]});
    }

    FinalizeProgress& finalize = engine.progress_finalize;
    const EngineState finalize_state =
        line_state(engine, EngineStage::FINALIZE, &finalize.elapsed, &finalize.start_time);
    // The data files are counted once the tiles were checked; until then only the time shows.
    if (stage == EngineStage::FINALIZE) {
        // Read once into a local, so the test for zero and the printed total agree even if the
        // engine sets the count in between. Index 3 with a count of 12 gives "file 4 of 12." and
        // the time.
        const std::int64_t file_count = finalize.file_count.load();
        details[kFinalize] = file_count > 0 ? fmt::format("file {} of {}. {}", finalize.file_index.load() + 1,
                                                          file_count, format_hms(finalize.elapsed))
                                            : format_hms(finalize.elapsed);
    }
    lines.push_back({finalize_state, "Finalize: " + details[kFinalize]});
    return lines;
}

// Copies what it needs under the lock, draws from the copies, then offers the abort choices.
void TelCentral::show_status() {
    Engine& engine = engine_;
    EngineState state;
    std::string error_text;
    std::string prep_dir;
    std::string public_dir;
    std::string basename;
    std::string resumed_from;
    {
        // The strings are copied so that no drawing happens under the lock. It must also be free
        // again before job_status_lines, which takes it itself.
        std::lock_guard lock(engine.state_mutex);
        state = engine.state;
        error_text = engine.error_text;
        prep_dir = engine.prep_dir;
        public_dir = engine.public_dir;
        basename = engine.basename;
        resumed_from = engine.resumed_from;
    }

    // Long directories, step lines and errors wrap at the cell's edge instead of being cut.
    ImGui::PushTextWrapPos(0.0f);
    if (state == EngineState::NOT_STARTED) {
        ImGui::Text("Output Directory: %s", data_directory_.c_str());
        ImGui::TextUnformatted("No job started");
    } else {
        ImGui::Text("Prep Directory: %s", prep_dir.c_str());
        ImGui::Text("Public Directory: %s", public_dir.c_str());
        ImGui::Text("Collection ID: %s", basename.c_str());
        if (!resumed_from.empty()) ImGui::TextUnformatted(resumed_from.c_str());
        for (const JobStatusLine& line : job_status_lines()) status_line(line.state, line.text);

        std::int64_t duration = 0;
        {
            // Tests the live state, not the copy made earlier, because the job may have ended
            // since. After the end this method leaves the duration alone, so the total stands
            // still.
            std::lock_guard lock(engine.state_mutex);
            if (engine.state == EngineState::RUNNING) engine.duration = now_seconds() - engine.start_time;
            duration = engine.duration;
        }
        ImGui::Text("Total Time: %s", format_hms(duration).c_str());

        // Uses the copied state, which was taken together with error_text, so the sentence and the
        // error belong to the same moment.
        switch (state) {
            case EngineState::RUNNING:
                ImGui::TextUnformatted("Job running!");
                break;
            case EngineState::FAILED:
                ImGui::TextUnformatted("Job failed!");
                if (!error_text.empty()) ImGui::TextUnformatted(error_text.c_str());
                break;
            case EngineState::STOPPED:
                ImGui::TextUnformatted("Job stopped!");
                break;
            case EngineState::COMPLETED:
                ImGui::TextUnformatted("Job complete!");
                break;
            case EngineState::PREVENT_VUV_DOWNLOADS:
                ImGui::TextUnformatted(
                    "Bad news... no more downloads! Telmora had to hit the stop button. Downloads from the archive "
                    "are paused for everyone; please follow the Telmora announcements on the community chat "
                    "channel to learn when they resume.");
                break;
            case EngineState::THROTTLE_VUV_DOWNLOADS:
                ImGui::TextUnformatted(
                    "Sorry, we're at the maximum number of concurrent downloads. Please try again later.");
                break;
            case EngineState::LOW_DISK_SPACE:
                ImGui::TextUnformatted(
                    "Sorry, you're running out of disk space. Please look at Tools -> View/Edit Configuration to "
                    "check the status of your active local backend, and the Min Disk Space setting.");
                break;
            // States without a closing sentence, such as IDLE, show only the lines above.
            default:
                break;
        }
    }
    // Both branches arrive here, which keeps the push and pop of the wrap position balanced.
    ImGui::PopTextWrapPos();

    // The button is drawn only while a job runs, because && skips the call otherwise.
    if (engine.is_running() && ImGui::Button("Abort")) ImGui::OpenPopup(kAbort);
    // Not tied to is_running(), so a dialog already open stays until the user picks a button, even
    // if the job ends meanwhile.
    if (ImGui::BeginPopupModal(kAbort, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        gui::wrapped_text("How do you want to abort?");
        if (ImGui::Button("Request Stop")) {
            // Hands the engine a reason and leaves the state to it; the cell shows the change once
            // engine.state has it.
            engine.request_stop(StopReason::USER_REQUEST);
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (ImGui::Button("Force Exit")) {
            // At once, without teardown; an aborted run is not a success.
            logger_->warn("Force Exit");
            // _Exit runs no destructors and no exit handlers, so log lines still buffered would be
            // lost without this.
            logger_->flush();
            std::_Exit(1);
        }
        ImGui::SameLine();
        if (ImGui::Button("Don't Abort")) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
}

}  // namespace telmora
