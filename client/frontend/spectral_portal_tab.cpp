/*
 * Builds the portal that a tab wraps from a PortalRequest, packing the content and display sizes
 * into cv::Size pairs, width first.
 */
#include "client/frontend/spectral_portal_tab.h"

namespace telmora {

SpectralPortalTab::SpectralPortalTab(const PortalRequest& request)
    : portal_(std::make_unique<SpectralPortal>(request.collection, request.backend,
                                               cv::Size(request.content_width, request.content_height),
                                               cv::Size(request.display_width, request.display_height),
                                               request.bounds)) {}

}  // namespace telmora
