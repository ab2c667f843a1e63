// Opens the spectral portal of a finished load.

#include "client/frontend/client.h"

namespace telmora {

std::shared_ptr<PortalTab> Client::make_spectral_portal(const PortalRequest& request) {
    logger_->error("Spectral portals are not part of this build; {} stays closed", request.collection->get_basename());
    return nullptr;
}

}  // namespace telmora
