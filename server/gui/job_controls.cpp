// The Controls cell of the object panel: the options of the next job and the
// start button with the dialogs that say why a job did not start.

#include "server/gui/job_controls.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include <fmt/format.h>
#include <imgui.h>

#include "common/gui/imgui_utils.h"
#include "common/gui/wrapped_text.h"
#include "server/central/tel_central.h"

namespace telmora {

namespace {

// Each of these names is both a dialog's title and its ImGui ID. OpenPopup and BeginPopupModal
// must be given the same string, or the dialog never appears.
constexpr const char* kBackendMissing = "Local backend missing";
constexpr const char* kNoFilesSelected = "No files selected";
constexpr const char* kCannotStart = "Cannot start.";
constexpr const char* kJobNotStarted = "Job not started";

constexpr const char* kBinSizeHelp =
    "Each pixel of a spectrogram has a width, its frequency resolution, and a height, its time resolution; a "
    "finer frequency resolution makes each pixel span a longer time. Signals are easiest to see when their "
    "bandwidth is close to the frequency resolution. Narrowband signals are the leading hypothesis for SETI "
    "candidates, so the default value is 10 Hz.";
constexpr const char* kRawDataHelp =
    "Keeps the raw (IQ) samples of the recording with the collection, so that the explorer can extract the raw "
    "data of a tagged region and demodulate it to audio. The collection then needs considerably more storage.";
constexpr const char* kSwapIqHelp =
    "Swaps the I and Q samples of the raw data, which mirrors the spectrum of each channel in frequency. Some "
    "recorders write them swapped; in general leave this unchecked.";
constexpr const char* kChannelOrderHelp =
    "The receiver splits 187.5 MHz of bandwidth into 64 channels, whose order in a file may run from 64 down to "
    "1. Inverting the order puts them back in frequency order; in general leave this unchecked.";
constexpr const char* kFftLimitHelp =
    "If set to 0, this sets no limit to the number of FFTs generated. If positive, this will limit the number of "
    "FFTs (the number of time windows) processed for the data. If you set this to a small value, e.g. 5, then "
    "you'll get a 'quick look' at the data.";
constexpr const char* kForceCleanHelp =
    "Force clean will delete any existing data that was previously generated for the given job. This is useful "
    "if you want to reprocess the data, ignoring/deleting files that may be in a failing/corrupt state. This will "
    "not delete any files that were downloaded.";

// What the controls keep between frames.
struct ControlsState {
    char fft_limit_text[5] = "0";  // at most four digits
    std::string refusal;           // text of the "Job not started" dialog
};

// Built on the first call; all later calls share that one instance.
ControlsState& controls_state() {
    static ControlsState state;
    return state;
}

// A modal with a title bar, two lines and one "OK" button that closes it.
void message_modal(const char* name, const char* first, const char* second) {
    // False while the dialog is closed. EndPopup may follow only a true result, hence the early
    // return. The nullptr leaves the title bar without a close button.
    if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    gui::wrapped_text(first);
    gui::wrapped_text(second);
    if (ImGui::Button("OK")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

}  // namespace

std::uint64_t fft_limit_from_text(const char* text) {
    int value = 0;
    // The conversion stops at the first character that does not belong to the number: "12.5" gives
    // 12. "-3" is below zero and gives 0. An empty text converts nothing, so sscanf does not
    // return 1 and the result is 0 as well.
    if (std::sscanf(text, "%d", &value) != 1 || value < 0) return 0;
    return static_cast<std::uint64_t>(value);
}

std::string bin_size_refusal(const ODAFileSet& selection, double bin_size_hz) {
    // An empty result also means "no objection", so a caller has to test for an empty selection
    // itself, as start_job does beforehand.
    if (selection.empty()) return {};
    // Only the first file is looked at; its sample time stands for the whole selection.
    const double tbin = (*selection.begin())->tbin;
    if (!std::isfinite(tbin) || tbin <= 0.0) return {};
    const double sample_rate = 1.0 / tbin;
    // With tbin = 0.000001 s the sample rate is 1,000,000 Hz and the lower bound about 0.06 Hz.
    // Then 10 Hz passes with 100,000 points, 0.05 Hz is refused because it needs 20 million, and
    // 2,000,000 Hz is refused as less than one point.
    const double lowest = sample_rate / kMaxFftLength;
    // The FFT length is the sample rate over the bin size: at least one point, at most 2^24.
    if (std::isfinite(bin_size_hz) && bin_size_hz > lowest && bin_size_hz <= sample_rate) return {};
    return fmt::format(
        "The frequency resolution {} Hz does not suit the selected files. With their sample rate of {} Hz it must "
        "be more than {} Hz and at most {} Hz.",
        bin_size_hz, sample_rate, lowest, sample_rate);
}

// The checks run from the most basic to the most specific and the first that fails decides the
// outcome. Nothing is drawn here: the outcome goes back to show_controls, which picks the dialog.
JobStartOutcome TelCentral::start_job() {
    if (!local_backend_.enable) {
        logger_->info("Local backend not enabled");
        return {JobStartOutcome::Kind::backend_missing, {}};
    }
    // Held until the method returns, so the emptiness test, the bin size check and engine_.start
    // work on the same selection. The caller must not hold this mutex already.
    std::lock_guard lock(selection_mutex_);
    if (next_collection_.empty()) {
        logger_->info("No files selected");
        return {JobStartOutcome::Kind::no_files, {}};
    }
    const std::string refusal =
        bin_size_refusal(next_collection_, static_cast<double>(job_params_.desired_bin_size));
    if (!refusal.empty()) {
        logger_->info("Job not started: {}", refusal);
        return {JobStartOutcome::Kind::refused, refusal};
    }
    try {
        // A false result is reported as a running job; a failed set-up arrives as an exception
        // instead.
        if (!engine_.start(next_collection_, job_params_)) {
            logger_->info("Other job in progress");
            return {JobStartOutcome::Kind::job_running, {}};
        }
    } catch (const std::exception& e) {
        // A job the engine could not set up: the user may change the selection or options and try again.
        logger_->error("Job not started: {}", e.what());
        // The exception's message travels as a refusal, so it appears in the same dialog as an
        // unsuitable bin size.
        return {JobStartOutcome::Kind::refused, e.what()};
    }
    return {JobStartOutcome::Kind::started, {}};
}

// The widgets write straight into job_params_, so an option takes effect for the next start
// without a separate apply step.
void TelCentral::show_controls() {
    ControlsState& state = controls_state();

    ImGui::TextUnformatted("Frequency Resolution (Hz): ");
    ImGui::SameLine();
    imgui_utils::help_marker(kBinSizeHelp);
    ImGui::SetNextItemWidth(ImGui::CalcTextSize("000000000").x);
    // The zero steps leave out the plus and minus buttons. The number is stored as typed; its
    // range is judged in start_job, since it depends on the selected files.
    ImGui::InputFloat("##desired_bin_size", &job_params_.desired_bin_size, 0.0f, 0.0f, "%.3f");

    bool sizes_changed = ImGui::Checkbox("Download only", &job_params_.download_only);
    // The |= matters: with || a click on the first checkbox would skip the second call, and that
    // checkbox would be missing for a frame.
    sizes_changed |= ImGui::Checkbox("Enable Raw Data Processing", &job_params_.enable_iq);
    ImGui::SameLine();
    imgui_utils::help_marker(kRawDataHelp);
    if (sizes_changed) {
        // The lock covers only the size update and is released before the start button below,
        // whose start_job takes it again.
        std::lock_guard lock(selection_mutex_);
        update_download_size();
    }

    ImGui::Checkbox("Swap I/Q Input", &job_params_.swap_iq);
    ImGui::SameLine();
    imgui_utils::help_marker(kSwapIqHelp);
    ImGui::Checkbox("Invert Channel Order", &job_params_.inv_chan_order);
    ImGui::SameLine();
    imgui_utils::help_marker(kChannelOrderHelp);

    ImGui::TextUnformatted("Limit Number of FFTs: ");
    ImGui::SameLine();
    imgui_utils::help_marker(kFftLimitHelp);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(ImGui::CalcTextSize("00000").x);
    // True only in a frame where the text changed. The decimal filter still lets signs and points
    // through, so the parser has to cope with them.
    if (ImGui::InputText("##limit_num_ffts", state.fft_limit_text, sizeof(state.fft_limit_text),
                         ImGuiInputTextFlags_CharsDecimal)) {
        job_params_.limit_num_ffts = fft_limit_from_text(state.fft_limit_text);
        // Writes the number back as it was understood: "007" becomes "7" and "-3" becomes "0".
        // Four typed characters give at most 9999, which fits the buffer with its terminating
        // zero.
        std::snprintf(state.fft_limit_text, sizeof(state.fft_limit_text), "%zu",
                      static_cast<std::size_t>(job_params_.limit_num_ffts));
    }

    ImGui::Checkbox("Force Clean", &job_params_.force_clean);
    ImGui::SameLine();
    imgui_utils::help_marker(kForceCleanHelp);

    const char* label = job_params_.download_only ? "Start Download" : "Start Download & Process";
    if (ImGui::Button(label)) {
        const JobStartOutcome outcome = start_job();
        switch (outcome.kind) {
            case JobStartOutcome::Kind::started:
                break;
            case JobStartOutcome::Kind::backend_missing:
                ImGui::OpenPopup(kBackendMissing);
                break;
            case JobStartOutcome::Kind::no_files:
                ImGui::OpenPopup(kNoFilesSelected);
                break;
            case JobStartOutcome::Kind::job_running:
                ImGui::OpenPopup(kCannotStart);
                break;
            case JobStartOutcome::Kind::refused:
                // The outcome is gone after this frame while the dialog stays up for many, so its
                // text is kept in the state.
                state.refusal = outcome.text;
                ImGui::OpenPopup(kJobNotStarted);
                break;
        }
    }

    // Outside the button's branch because an open modal must be submitted in every frame, not just
    // in the one with the click.
    message_modal(kBackendMissing, "The active local backend is missing.",
                  "Please open the settings, and select an available backend.");
    message_modal(kNoFilesSelected, "You did not select any files to process.",
                  "Please select at least one file to process.");
    message_modal(kCannotStart, "Another job is in progress.", "Please wait for it to finish.");

    // A non-null pointer gives this dialog a close button. ImGui closes the popup itself when it
    // is pressed, so the flag is set afresh each frame and not read.
    bool open = true;
    if (ImGui::BeginPopupModal(kJobNotStarted, &open, ImGuiWindowFlags_AlwaysAutoResize)) {
        gui::wrapped_text(state.refusal);
        if (ImGui::Button("OK")) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
}

}  // namespace telmora
