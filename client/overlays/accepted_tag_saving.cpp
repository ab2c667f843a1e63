/*
 * Offers the tag to the public backend first, because for an HTTP collection that result is the
 * whole answer, and otherwise returns the home backend's verdict.
 */
#include "client/overlays/accepted_tag_saving.h"

#include "client/backends/aws_backend_client.h"
#include "client/backends/tel_backend.h"

namespace telmora {

std::string save_accepted_tag(const std::shared_ptr<Tag>& tag, BaseBackendClient& home, spdlog::logger& logger) {
    bool shared = false;
    {
        // Held over both the check and the call, so code taking the same mutex cannot change the
        // pointer in between.
        std::lock_guard lock(tel_backend_mutex);
        if (tel_backend) {
            shared = tel_backend->save_external_tag(tag);
        } else {
            logger.info("Not logged in to the public backend: tag {} is not shared", tag->uuid);
        }
    }
    if (home.provider() == Provider::HTTP) {
        if (shared) return {};
        return "a tag of an HTTP collection is kept only by the public backend, which did not take it";
    }
    return home.save_tag(tag) ? std::string() : "the backend did not store the tag";
}

}  // namespace telmora
