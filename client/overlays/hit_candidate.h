#pragma once
// A hit of "Find signals" as a candidate tag of the view that was searched: its box spans
// the hit's window and the band its path crosses (the view's power range), its mask draws
// the path in the view's picture, and its description gives drift, SNR and start frequency.

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "client/signal_search/hit.h"
#include "common/portal_bounds.h"

namespace telmora {

PortalBounds hit_tag_bounds(const Hit& hit, const PortalBounds& view);
// An 8-bit picture of the view's size, 255 along the path, 0 elsewhere.
cv::Mat hit_track_mask(const Hit& hit, const PortalBounds& view, cv::Size size, std::int32_t direction);
std::string hit_description(const Hit& hit);

}  // namespace telmora
