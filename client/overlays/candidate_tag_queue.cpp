/*
 * Both functions take the mutex themselves, so a caller must not already hold it.
 */
#include "client/overlays/candidate_tag_queue.h"

namespace telmora {

void CandidateTagQueue::push(std::shared_ptr<CandidateTag> tag) {
    std::lock_guard lock(mutex);
    tags.push_back(std::move(tag));
}

bool CandidateTagQueue::empty() {
    std::lock_guard lock(mutex);
    return tags.empty();
}

}  // namespace telmora
