#pragma once
// Turns accepted candidates into saved tags on a worker thread of its own: for each it
// assembles the tag's view, renders a picture (spectrogram over PSD, with axes and the
// tag's box) into the share directory's "shareable_tags" folder and a 256 x 256
// thumbnail, then saves the tag to the public backend's table of accepted tags (when
// logged in) and through the portal's backend. Saved and failed candidates wait in
// their lists until the review takes them.
//
// One mutex guards the three lists and the running and stop flags, so a candidate
// accepted while the worker decides to end is never left behind. The worker draws with
// its own assembler and renderer only; candidates are copied when accepted, so the
// review may go on editing its own.

#include <cstdint>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "client/backends/base_backend_client.h"
#include "client/overlays/accept_tag_handler_iface.h"
#include "client/overlays/overlay_renderer.h"
#include "client/overlays/single_candidate_tag_layer.h"
#include "client/portal/display_area.h"
#include "client/portal/tms_assembler.h"
#include "common/config_struct.h"

namespace telmora {

class AcceptTagHandler final : public AcceptTagHandlerIface {
public:
    // Throws what the assembler throws for a collection the backend has not loaded.
    AcceptTagHandler(std::shared_ptr<BaseBackendClient> backend, const std::shared_ptr<TelCollection>& collection);
    // Stops the worker (a tag waiting for its tiles fails) and joins it.
    ~AcceptTagHandler();
    AcceptTagHandler(const AcceptTagHandler&) = delete;
    AcceptTagHandler& operator=(const AcceptTagHandler&) = delete;

    // Queues a copy of the candidate, made on the caller's thread.
    void accept(std::shared_ptr<CandidateTag> tag) override;
    std::shared_ptr<CandidateTag> pop_saved() override;
    std::shared_ptr<CandidateTag> pop_failed() override;
    std::int64_t num_left() override;
    std::int64_t num_saved() override;
    std::int64_t num_failed() override;

    // Takes the configuration anew (the portal's direction and colour map) for the
    // tags saved from now on.
    void reload_config();

    // The picture of the last tag, blue-green-red as written.
    cv::Mat picture();
    // How the save of a candidate ended: empty text when saved, why it failed otherwise;
    // nothing while it is pending or unknown.
    std::optional<std::string> outcome(const std::string& uuid);

private:
    void save_worker();
    // Saves one candidate; the failure's text (logged) or empty when saved.
    std::string save_one(const CandidateTag& candidate);
    // Freshly extracted content: the renderer clamps and colours it anew.
    static void mark_for_drawing(DisplayArea& area, std::int32_t colormap);
    // Deep copy: the candidate's fields and its mask.
    static std::shared_ptr<CandidateTag> copy_of(const CandidateTag& candidate);

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<BaseBackendClient> backend_;
    std::string collection_id_;
    std::string handler_uuid_;
    std::shared_ptr<const ConfigStruct> config_;
    cv::Size picture_size_{1024, 512};
    cv::Size thumbnail_size_{256, 256};
    std::shared_ptr<DisplayArea> picture_area_;
    std::shared_ptr<DisplayArea> thumbnail_area_;
    std::unique_ptr<TMSAssembler> assembler_;
    std::unique_ptr<OverlayRenderer> renderer_;
    std::shared_ptr<SingleCandidateTagLayer> single_layer_;

    std::mutex mutex_;
    bool running_ = false;
    bool stop_ = false;
    std::deque<std::shared_ptr<CandidateTag>> pending_;
    std::deque<std::shared_ptr<CandidateTag>> saved_;
    std::deque<std::shared_ptr<CandidateTag>> failed_;
    std::map<std::string, std::string> outcomes_;
    cv::Mat picture_;
    std::thread worker_;
};

}  // namespace telmora
