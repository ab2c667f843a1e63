/*
 * Builds the fixed starting set of overlays, first the axes layer, then the tools, then the two
 * tag box layers.
 */
#include "client/overlays/builtin_overlays.h"

#include "client/overlays/axes_layer.h"
#include "client/overlays/candidate_tag_layer.h"
#include "client/overlays/manual_tag_tool.h"
#include "client/overlays/pan_tool.h"
#include "client/overlays/tag_bbox_layer.h"
#include "client/overlays/zoom_in_tool.h"
#include "client/overlays/zoom_out_tool.h"

namespace telmora {

// Each class listed must derive from OverlayIface, since its shared pointer converts to the
// interface's.
std::vector<std::shared_ptr<telmora_plugins::OverlayIface>> make_builtin_overlays() {
    return {
        std::make_shared<AxesLayer>(),    std::make_shared<ZoomInTool>(),   std::make_shared<ZoomOutTool>(),
        std::make_shared<ManualTagTool>(), std::make_shared<PanTool>(),      std::make_shared<TagBboxLayer>(),
        std::make_shared<CandidateTagLayer>(),
    };
}

}  // namespace telmora
