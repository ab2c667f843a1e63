#pragma once
// The candidates of one renderer, oldest first, with the review's edit flag. push and
// empty lock; the review and the candidate layers on the GUI thread use `tags` under
// `mutex` when they copy it.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "client/overlays/candidate_tag.h"

namespace telmora {

struct CandidateTagQueue {
    void push(std::shared_ptr<CandidateTag> tag);
    bool empty();

    std::list<std::shared_ptr<CandidateTag>> tags;
    std::mutex mutex;
    // The review's "Edit Tag": the mouse belongs to the candidate layer's handles.
    bool edit = false;
    std::uint64_t selected_count = 0;
};

}  // namespace telmora
