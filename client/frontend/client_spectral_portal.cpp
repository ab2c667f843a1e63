// Opens the spectral portal of a finished load.

#include "client/frontend/client.h"
#include "client/frontend/spectral_portal_tab.h"

namespace telmora {

std::shared_ptr<PortalTab> Client::make_spectral_portal(const PortalRequest& request) {
    return std::make_shared<SpectralPortalTab>(request);
}

}  // namespace telmora
