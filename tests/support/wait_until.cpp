/*
 * Polls a condition on the calling thread, sleeping between looks, until it holds or the limit
 * passes.
 */
#include "tests/support/wait_until.h"

#include <thread>

namespace telmora::test {

::testing::AssertionResult wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                                      const std::function<std::string()>& last_seen,
                                      std::chrono::milliseconds period) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The deadline is looked at only after a failed check, so the condition is tried at least
        // once even with a zero limit, and a wait may overrun by a period and a look.
        if (std::chrono::steady_clock::now() > deadline) {
            auto failure = ::testing::AssertionFailure() << "the awaited state did not come within " << limit.count()
                                                         << " ms";
            if (last_seen) failure << "; last seen: " << last_seen();
            return failure;
        }
        std::this_thread::sleep_for(period);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult wait_until(const std::function<bool()>& condition,
                                      const std::function<std::string()>& last_seen) {
    return wait_until(condition, kWaitLimit, last_seen);
}

}  // namespace telmora::test
