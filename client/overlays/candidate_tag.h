#pragma once
// A region a tool proposes as a tag, before the user reviews and accepts it.

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "common/portal_bounds.h"

namespace telmora {

struct CandidateTag {
    std::string uuid;              // also the saved tag's id and its picture's file name
    std::int64_t primary_id = 0;   // position in the tag-label catalogue
    std::int64_t secondary_id = 0; // position within the primary label's list
    std::string backend;           // backend name
    std::string collect_id;
    PortalBounds bounds;           // the tagged region
    PortalBounds view_bounds;      // the region shown when it was made
    std::int32_t time_direction = 0;
    cv::Mat mask;                  // CV_8UC1 of the view's size
    std::string description;
    std::string username;
    bool selected = true;
};

}  // namespace telmora
