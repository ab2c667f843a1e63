#pragma once
// Where the candidate review hands accepted tags for saving, and learns how it went.

#include <cstdint>
#include <memory>

#include "client/overlays/candidate_tag.h"

namespace telmora {

// Owners hold the concrete handler; the review only borrows this view of it, so
// the interface has no virtual destructor.
class AcceptTagHandlerIface {
public:
    // Queues the tag for saving.
    virtual void accept(std::shared_ptr<CandidateTag> tag) = 0;
    // The oldest saved (or failed) tag not yet taken, or null.
    virtual std::shared_ptr<CandidateTag> pop_saved() = 0;
    virtual std::shared_ptr<CandidateTag> pop_failed() = 0;
    // Tags still to be saved, the one in progress included.
    virtual std::int64_t num_left() = 0;
    virtual std::int64_t num_saved() = 0;
    virtual std::int64_t num_failed() = 0;

protected:
    ~AcceptTagHandlerIface() = default;
};

}  // namespace telmora
