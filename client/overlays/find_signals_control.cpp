/*
 * Runs a signal search from a button and turns its hits into candidate tags. start builds the
 * search on the calling thread, so a refusal is known at once, then hands it to the job; draw
 * polls that job through collect at the top of a frame. The searched_ fields keep the view a
 * search began with, because the view on screen may have moved by the time its hits arrive.
 */
#include "client/overlays/find_signals_control.h"

#include <exception>

#include <fmt/format.h>
#include <imgui.h>

#include "client/overlays/hit_candidate.h"
#include "common/gui/wrapped_text.h"
#include "common/logging.h"

namespace telmora {
namespace {

const ImVec4 kErrorColour(1.0f, 0.45f, 0.4f, 1.0f);

// Rounds to whole millions: the limit of 2^28 = 268435456 cells reads "268 million".
std::string millions(std::int64_t cells) { return fmt::format("{:.0f} million", static_cast<double>(cells) * 1e-6); }

}  // namespace

FindSignalsControl::FindSignalsControl(std::shared_ptr<BaseBackendClient> backend, std::string collection_id,
                                       OverlayRenderer& renderer)
    : logger_(named_logger_or_silent("FindSignals")),
      backend_(std::move(backend)),
      collection_id_(std::move(collection_id)),
      renderer_(renderer) {}

std::filesystem::path FindSignalsControl::settings_path() const {
    return renderer_.settings_folder() / fmt::format("{}.yaml", kFindSignalsId);
}

void FindSignalsControl::reload_config() { settings_ = read_find_signals_settings(settings_path(), *logger_); }

bool FindSignalsControl::start(const PortalBounds& view, cv::Size view_size, std::int32_t direction) {
    if (running()) return false;
    message_.clear();
    // Refusal is assumed before anything can throw, so both early returns below leave an error on
    // show; only a search that passes both checks clears it again.
    status_ = "refused";
    message_is_error_ = true;
    std::unique_ptr<SignalSearch> search;
    try {
        const SearchRegion region{view.time_min, view.time_max, view.freq_min, view.freq_max};
        // search_settings() hands over a fresh value, so edits in the popup during a search do not
        // reach it.
        search = std::make_unique<SignalSearch>(backend_, collection_id_, region, settings_.search_settings());
    } catch (const std::exception& refused) {
        message_ = refused.what();
        show_message_ = true;
        logger_->warn("Find signals refused: {}", message_);
        return false;
    }
    const std::int64_t cells = search->plan().cells();
    if (cells > kMaxViewCells) {
        message_ = fmt::format("The view holds {} pixels, more than the {} a search takes: zoom in", millions(cells),
                               millions(kMaxViewCells));
        status_ = "zoom in";
        show_message_ = true;
        return false;
    }
    // Stored after the last refusal and not while a search runs. draw collects before it can start
    // again, so hits are placed with the view they were found in.
    searched_view_ = view;
    searched_size_ = view_size;
    searched_direction_ = direction;
    message_is_error_ = false;
    status_.clear();
    logger_->info("Find signals: searching {} ({} windows of {} rows)", view.to_string(), search->plan().windows().size(),
                  search->plan().window_rows());
    return job_.start(std::move(search));
}

bool FindSignalsControl::collect() {
    // Read once, so that both tests below judge the same state even if the worker ends in between.
    const SignalSearchJob::State state = job_.state();
    if (state == SignalSearchJob::State::failed) {
        message_ = job_.take_error();
        status_ = "failed";
        message_is_error_ = true;
        show_message_ = true;
        logger_->error("Find signals failed: {}", message_);
        return true;
    }
    if (state != SignalSearchJob::State::finished) return false;
    const SearchResult result = job_.take_result();
    for (const Hit& hit : result.hits) {
        renderer_.send_described_candidate_tag(hit_tag_bounds(hit, searched_view_), searched_view_, searched_direction_,
                                               hit_track_mask(hit, searched_view_, searched_size_, searched_direction_),
                                               hit_description(hit));
    }
    message_is_error_ = false;
    // Tested before the empty case: a cancelled search without hits reads "cancelled, 0 proposed",
    // since "none found" would speak for windows it may not have reached.
    if (result.cancelled) {
        message_ = fmt::format("Cancelled: {} signals proposed from {} windows", result.hits.size(), result.windows);
        status_ = fmt::format("cancelled, {} proposed", result.hits.size());
    } else if (result.hits.empty()) {
        message_ = fmt::format("No signal above SNR {:g} in the view", settings_.snr);
        status_ = "none found";
    } else {
        message_ = fmt::format("{} signals proposed in \"Candidate Tags\"", result.hits.size());
        status_ = fmt::format("{} proposed", result.hits.size());
    }
    logger_->info("Find signals: {}", message_);
    return true;
}

void FindSignalsControl::draw(const PortalBounds& view, cv::Size view_size, std::int32_t direction) {
    // Comes first, so that a search which has just ended enables the button and shows its status
    // in this same frame.
    collect();
    ImGui::PushID(kFindSignalsId);
    ImGui::BeginDisabled(running());
    const bool clicked = ImGui::Button("Find signals");
    ImGui::EndDisabled();
    // ImGui's item queries refer to the last item drawn, so the rectangle, the tooltip and the
    // context popup must follow the button directly.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    button_rect_ = cv::Rect2f(min.x, min.y, max.x - min.x, max.y - min.y);
    // Without this flag a disabled button counts as not hovered, and the tooltip would be gone
    // while a search runs.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        gui::wrapped_tooltip(
            "Searches the region in view for narrowband drifting signals and proposes each as a candidate tag.\n"
            "Right-click to open popup");
    }
    if (ImGui::BeginPopupContextItem("##find-signals-settings")) {
        draw_settings_popup();
        ImGui::EndPopup();
    }
    // After the popup, so a setting changed in this frame already counts; before the test of
    // running(), so the progress bar appears at once.
    if (clicked) start(view, view_size, direction);
    if (running()) {
        ImGui::SameLine();
        const float fraction = static_cast<float>(job_.fraction());
        ImGui::ProgressBar(fraction, ImVec2(ImGui::GetFontSize() * 5.0f, 0.0f),
                           fmt::format("{:.0f}%", fraction * 100.0f).c_str());
        ImGui::SameLine();
        if (ImGui::Button("Cancel")) cancel();
    } else if (!status_.empty()) {
        ImGui::SameLine();
        if (message_is_error_) ImGui::PushStyleColor(ImGuiCol_Text, kErrorColour);
        ImGui::TextUnformatted(status_.c_str());
        if (message_is_error_) ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) gui::wrapped_tooltip(message_);
    }
    // OpenPopup is called for one frame only; repeated each frame it would bring back a popup the
    // user has closed. It must share the ID level of BeginPopup below.
    if (show_message_) {
        ImGui::OpenPopup("##find-signals-message");
        show_message_ = false;
    }
    if (ImGui::BeginPopup("##find-signals-message")) {
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
        ImGui::TextUnformatted(message_.c_str());
        ImGui::PopTextWrapPos();
        ImGui::EndPopup();
    }
    ImGui::PopID();
}

void FindSignalsControl::draw_settings_popup() {
    ImGui::TextUnformatted("Find signals");
    // The widgets work on a copy, so an entry refused below never reaches settings_.
    FindSignalsSettings edited = settings_;
    ImGui::SetNextItemWidth(ImGui::GetFontSize() * 10.0f);
    ImGui::InputDouble("SNR threshold", &edited.snr, 1.0, 5.0, "%.1f");
    ImGui::SetNextItemWidth(ImGui::GetFontSize() * 10.0f);
    ImGui::InputDouble("Smallest drift (Hz/s)", &edited.min_drift_hz_s, 0.0, 0.0, "%.3f");
    ImGui::SetNextItemWidth(ImGui::GetFontSize() * 10.0f);
    ImGui::InputDouble("Largest drift (Hz/s)", &edited.max_drift_hz_s, 0.0, 0.0, "%.3f");
    ImGui::TextDisabled("Largest drift 0: up to one frequency bin per row");
    // Values that cannot be searched are kept out rather than stored.
    if (!(edited.snr > 0.0)) edited.snr = settings_.snr;
    // Written as a negation so that NaN, which fails the comparison, is refused too.
    if (!(edited.min_drift_hz_s >= 0.0)) edited.min_drift_hz_s = settings_.min_drift_hz_s;
    if (!(edited.max_drift_hz_s >= 0.0)) edited.max_drift_hz_s = settings_.max_drift_hz_s;
    // The popup is drawn anew each frame, so without this the file would be written for as long as
    // it stays open.
    if (edited == settings_) return;
    settings_ = edited;
    write_find_signals_settings(settings_path(), settings_, *logger_);
}

}  // namespace telmora
