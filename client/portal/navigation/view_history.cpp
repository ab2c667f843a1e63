#include "client/portal/navigation/view_history.h"

namespace telmora {

void ViewHistory::record(const PortalBounds& left, ViewChange kind, double now) {
    if (kind == ViewChange::back) return;
    const bool joins = last_kind_ == kind && now - last_time_ <= kJoinSeconds && now >= last_time_;
    last_kind_ = kind;
    last_time_ = now;
    if (joins) return;
    views_.push_back(left);
    if (views_.size() > kLimit) views_.pop_front();
}

std::optional<PortalBounds> ViewHistory::back() {
    // The next change starts a step of its own, whatever came before.
    last_kind_.reset();
    if (views_.empty()) return std::nullopt;
    PortalBounds view = views_.back();
    views_.pop_back();
    return view;
}

}  // namespace telmora
