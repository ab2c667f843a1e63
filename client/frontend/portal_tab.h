#pragma once
// What the explorer's "Portals" column needs of an open portal, and the factory that
// opens one for a finished load. The application opens spectral portals; tests of the
// tables open stand-ins that record what the application asked of them.

#include <functional>
#include <memory>
#include <string>

#include "client/backends/base_backend_client.h"
#include "client/portal/mouse_state.h"
#include "common/portal_bounds.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {

class PortalTab {
public:
    virtual ~PortalTab() = default;
    // The tab label.
    virtual std::string title() const = 0;
    // Draws the portal inside its selected tab; true asks the tab bar to close it.
    virtual bool show(MouseState* mouse) = 0;
    // Re-reads the published settings (colormap, time direction).
    virtual void reload_config() = 0;
    // Moves the view to these bounds without loading the collection again.
    virtual void request_bounds(const PortalBounds& bounds) = 0;
};

struct PortalRequest {
    std::shared_ptr<TelCollection> collection;
    std::shared_ptr<BaseBackendClient> backend;
    int content_width = 0;
    int content_height = 0;
    int display_width = 0;
    int display_height = 0;
    PortalBounds bounds;
};

using PortalFactory = std::function<std::shared_ptr<PortalTab>(const PortalRequest&)>;

}  // namespace telmora
