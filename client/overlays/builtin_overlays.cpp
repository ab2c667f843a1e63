#include "client/overlays/builtin_overlays.h"

namespace telmora {

std::vector<std::shared_ptr<telmora_plugins::OverlayIface>> make_builtin_overlays() {
    std::vector<std::shared_ptr<telmora_plugins::OverlayIface>> overlays;
    return overlays;
}

}  // namespace telmora
