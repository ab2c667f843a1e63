#pragma once
// "Find signals" among a portal's controls: a click searches the region in view for
// narrowband drifting signals on a worker thread, showing its progress with a "Cancel"
// button while the GUI goes on; each hit then becomes a candidate tag in the "Candidate
// Tags" review, labelled, played, exported and accepted there as a manual tag is. A right
// click opens the settings (SNR, drift range), kept in the overlays' settings folder. A
// short status stands beside the button, the whole message in its tooltip; a refusal (a
// view too large to search is told to zoom in) or a failure also opens it in a popup.

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "client/backends/base_backend_client.h"
#include "client/overlays/find_signals_settings.h"
#include "client/overlays/overlay_renderer.h"
#include "client/overlays/signal_search_job.h"
#include "common/portal_bounds.h"

namespace telmora {

class FindSignalsControl {
public:
    // Pixels of a view a search takes at most.
    static constexpr std::int64_t kMaxViewCells = std::int64_t{1} << 28;

    // Default settings until reload_config.
    FindSignalsControl(std::shared_ptr<BaseBackendClient> backend, std::string collection_id,
                       OverlayRenderer& renderer);

    // Reads the settings file from the renderer's settings folder.
    void reload_config();

    // Draws the control for the view on screen (its bounds, picture size and direction);
    // when a search has ended, proposes its hits. GUI thread only.
    void draw(const PortalBounds& view, cv::Size view_size, std::int32_t direction);

    // The search of `view`, as a click on the button starts it; false when refused (the
    // message says why) or while one runs.
    bool start(const PortalBounds& view, cv::Size view_size, std::int32_t direction);
    void cancel() { job_.cancel(); }
    bool running() const { return job_.state() == SignalSearchJob::State::running; }
    // Takes an ended search's hits into the review; false while none has ended.
    bool collect();

    const std::string& message() const { return message_; }
    const FindSignalsSettings& settings() const { return settings_; }
    // Where the button was drawn last, in screen pixels (empty before the first frame).
    const cv::Rect2f& button_rect() const { return button_rect_; }

private:
    void draw_settings_popup();
    std::filesystem::path settings_path() const;

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<BaseBackendClient> backend_;
    std::string collection_id_;
    OverlayRenderer& renderer_;
    FindSignalsSettings settings_;
    SignalSearchJob job_;
    // The view searched: the candidates' view and the picture their masks are drawn in.
    PortalBounds searched_view_;
    cv::Size searched_size_;
    std::int32_t searched_direction_ = 0;
    std::string message_;
    std::string status_;  // the message in a few words, beside the button
    bool message_is_error_ = false;
    bool show_message_ = false;  // open the message's popup in the next frame
    cv::Rect2f button_rect_;
};

}  // namespace telmora
