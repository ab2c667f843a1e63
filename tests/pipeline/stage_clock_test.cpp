/*
 * Checks that a StageClock adds up time booked by several threads at once, and that nested phases
 * on the owner's thread split the elapsed time between them. Phases are scope objects, so each
 * block must close before its seconds are read.
 */
#include "server/pipeline/stage_support/stage_clock.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace telmora {
namespace {

using Phase = StageClock::Phase;

TEST(StageClockTest, HelperThreadsBookWithoutLosingTime) {
    StageClock clock;
    constexpr int kThreads = 8;
    constexpr int kBookings = 20000;
    std::vector<std::thread> helpers;
    for (int t = 0; t < kThreads; ++t) {
        helpers.emplace_back([&clock] {
            // 0.25 and its sums up to 40000 are exact in a double, so a shortfall means a lost
            // booking, not rounding.
            for (int i = 0; i < kBookings; ++i) clock.book(Phase::Encode, 0.25);
        });
    }
    for (auto& helper : helpers) helper.join();
    EXPECT_DOUBLE_EQ(clock.seconds(Phase::Encode), 0.25 * kThreads * kBookings);
    EXPECT_EQ(clock.seconds(Phase::Decode), 0.0);
}

TEST(StageClockTest, EachMomentCountsTowardsTheInnermostPhase) {
    StageClock clock;
    const auto started = std::chrono::steady_clock::now();
    {
        StagePhase writing(&clock, Phase::Write);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        {
            StagePhase hashing(&clock, Phase::HashCipher);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        EXPECT_EQ(clock.current(), Phase::Write);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(clock.current(), Phase::Other);
    EXPECT_GE(clock.seconds(Phase::Write), 0.029);
    // Counting the hashing under Write as well would make the sum about 90 ms against roughly 60
    // ms elapsed.
    EXPECT_GE(clock.seconds(Phase::HashCipher), 0.029);
    // The hashing inside the writing is not counted twice.
    EXPECT_LE(clock.seconds(Phase::Write) + clock.seconds(Phase::HashCipher), elapsed + 1e-3);

    {
        // The inner block ends the booking before the seconds are checked; 19 ms leaves a little
        // slack under the 20 ms sleep.
        HelperPhase decoding(&clock, Phase::Decode);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(clock.seconds(Phase::Decode), 0.019);
    EXPECT_EQ(clock.current(), Phase::Other);  // a helper's booking leaves the owner's phase alone
    HelperPhase nothing(nullptr, Phase::Decode);  // a null clock is allowed
}

}  // namespace
}  // namespace telmora
