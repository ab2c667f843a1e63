#pragma once
// A bounded wait on a state that other threads change. Tests poll the state a component
// shows (a counter, a gate's "waiting", a worker's state, a file) instead of sleeping; the
// limit only keeps a hung component from hanging the test program.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <type_traits>

namespace telmora::test {

inline constexpr std::chrono::milliseconds kWaitLimit{30000};
// How often a wait looks at its state; waits whose look is costly (a screenshot, a drawn
// frame) look less often.
inline constexpr std::chrono::milliseconds kPollPeriod{2};

// Polls `condition` until it holds. Fails once `limit` has passed; the failure message says
// how long it waited and, when `last_seen` is given, what it describes at that moment.
::testing::AssertionResult wait_until(const std::function<bool()>& condition,
                                      std::chrono::milliseconds limit = kWaitLimit,
                                      const std::function<std::string()>& last_seen = nullptr,
                                      std::chrono::milliseconds period = kPollPeriod);
::testing::AssertionResult wait_until(const std::function<bool()>& condition,
                                      const std::function<std::string()>& last_seen);

// Polls `read` while it gives `from` and returns the first other value it gives; gives
// `from` back once `limit` has passed, so that the caller's check of the value fails.
template <typename Read>
std::invoke_result_t<const Read&> wait_while(const Read& read, const std::invoke_result_t<const Read&>& from,
                                             std::chrono::milliseconds limit = kWaitLimit) {
    std::invoke_result_t<const Read&> seen = from;
    (void)wait_until(
        [&] {
            seen = read();
            return seen != from;
        },
        limit);
    return seen;
}

}  // namespace telmora::test
