#pragma once
// The views a portal showed before, for stepping back. Each change of the view records
// the view it left, except that changes of one kind following each other closely (a
// wheel turned by several notches, a slider or a pan dragged across many frames) make a
// single step: stepping back returns to where that gesture began.

#include <cstddef>
#include <deque>
#include <optional>

#include "common/portal_bounds.h"

namespace telmora {

enum class ViewChange { tool, wheel, keys, reset, drag, knobs, application, back };

class ViewHistory {
public:
    static constexpr std::size_t kLimit = 100;
    static constexpr double kJoinSeconds = 0.5;

    // The view left by a change of `kind` at `now` (seconds, any steady clock). Stepping
    // back records nothing.
    void record(const PortalBounds& left, ViewChange kind, double now);
    // The newest recorded view, removed; none when the history is empty.
    std::optional<PortalBounds> back();
    std::size_t size() const { return views_.size(); }

private:
    std::deque<PortalBounds> views_;
    std::optional<ViewChange> last_kind_;
    double last_time_ = 0.0;
};

}  // namespace telmora
