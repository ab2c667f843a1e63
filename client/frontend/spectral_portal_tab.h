/*
 * Adapts a SpectralPortal to the PortalTab interface: the constructor builds the portal from a
 * request, and the overrides forward to it.
 */
#pragma once
// A spectral portal as one tab of the "Portals" column.

#include <memory>

#include "client/frontend/portal_tab.h"
#include "client/portal/spectral_portal.h"

namespace telmora {

class SpectralPortalTab final : public PortalTab {
public:
    explicit SpectralPortalTab(const PortalRequest& request);

    std::string title() const override { return portal_->title(); }
    bool show(MouseState* mouse) override { return portal_->show(mouse); }
    void reload_config() override { portal_->reload_config(); }
    void request_bounds(const PortalBounds& bounds) override { portal_->request_bounds(bounds); }
    // The tab owns the portal, so the reference must not be used after the tab is gone.
    SpectralPortal& portal() { return *portal_; }

private:
    std::unique_ptr<SpectralPortal> portal_;
};

}  // namespace telmora
