#pragma once
// A bounded wait on a state that other threads change. Tests poll the state a component
// shows (a counter, a gate's "waiting", a worker's state, a file) instead of sleeping; the
// limit only keeps a hung component from hanging the test program.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace telmora::test {

inline constexpr std::chrono::milliseconds kWaitLimit{30000};

// Polls `condition` until it holds. Fails once `limit` has passed; the failure message says
// how long it waited and, when `last_seen` is given, what it describes at that moment.
::testing::AssertionResult wait_until(const std::function<bool()>& condition,
                                      std::chrono::milliseconds limit = kWaitLimit,
                                      const std::function<std::string()>& last_seen = nullptr);
::testing::AssertionResult wait_until(const std::function<bool()>& condition,
                                      const std::function<std::string()>& last_seen);

}  // namespace telmora::test
