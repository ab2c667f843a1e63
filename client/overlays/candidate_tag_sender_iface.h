#pragma once
// How a tool hands a proposed tag to its host.

#include <cstdint>

#include <opencv2/core.hpp>

#include "common/portal_bounds.h"

namespace telmora {

class CandidateTagSenderIface {
public:
    virtual ~CandidateTagSenderIface() = default;
    // Proposes a tag covering `bounds`, drawn while `view_bounds` were shown in
    // `direction`; `mask` is CV_8UC1 of the view's size; the ids index the
    // tag-label catalogue.
    virtual void send_candidate_tag(const PortalBounds& bounds, const PortalBounds& view_bounds,
                                    const std::int32_t& direction, const cv::Mat& mask, std::int64_t primary_id,
                                    std::int64_t secondary_id) = 0;
};

}  // namespace telmora
