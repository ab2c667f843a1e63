/*
 * Runs memory_budget_gb over a table of requests, limit settings and available memory, and checks
 * the budget or the exception text along with the log. A positive request comes back unchanged,
 * whatever the setting says. Otherwise the method and its limit turn the available memory into a
 * budget of at most 80% of it, and a budget of zero or less is an error.
 */
#include "server/pipeline/stage_support/memory_budget.h"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace telmora {
namespace {

struct Case {
    const char* name;
    // Zero and negative values both mean that no explicit limit was given.
    float requestedGB;
    // 0 uses a percentage, 1 leaves a percentage free, 2 uses a number of GB and 3 leaves a number
    // of GB free. Other values are an error unless the request is positive, as with the 7 in the
    // first row.
    int method;
    float limit;
    double availableGB;
    float expectedGB;         // ignored when `error` is set
    const char* expectedLog;  // a line the computation must log, or empty
    const char* error;        // expected exception text, or nullptr
};

// With 16 GB available, leaving 10 free gives 6, while leaving 1 free gives 15, which the cap cuts
// to 0.8 * 16 = 12.8. The logged percentage or GB is the one before the cap.
const Case kCases[] = {
    {"explicit_limit_wins", 2.5f, 7, 0.0f, 0.0, 2.5f, "", nullptr},
    {"tiny_explicit_limit", 0.000001f, 0, 80.0f, 50.0, 0.000001f, "", nullptr},
    {"percent_used_capped_at_80", -1.0f, 0, 80.0f, 50.0, 40.0f, "Using 80% of available memory: 40 GB", nullptr},
    {"percent_used_90_capped", 0.0f, 0, 90.0f, 16.0, 12.8f, "Using 90% of available memory", nullptr},
    {"percent_used_half", -1.0f, 0, 50.0f, 16.0, 8.0f, "Using 50% of available memory: 8 GB", nullptr},
    {"percent_free_30", -1.0f, 1, 30.0f, 10.0, 7.0f, "Using 70% of available memory: 7 GB", nullptr},
    {"percent_free_10_capped", -1.0f, 1, 10.0f, 10.0, 8.0f, "Using 90% of available memory: 8 GB", nullptr},
    {"gb_used_below_cap", -1.0f, 2, 4.0f, 16.0, 4.0f, "Using 4 GB of available memory: 4 GB", nullptr},
    {"gb_used_capped", -1.0f, 2, 30.0f, 16.0, 12.8f, "Using 30 GB of available memory", nullptr},
    {"gb_free", -1.0f, 3, 10.0f, 16.0, 6.0f, "Using 10 GB of available memory: 6 GB", nullptr},
    {"gb_free_capped", -1.0f, 3, 1.0f, 16.0, 12.8f, "Using 1 GB of available memory", nullptr},
    {"gb_free_more_than_available", -1.0f, 3, 100.0f, 50.0, 0.0f, "", "Not enough memory available"},
    {"percent_free_100", -1.0f, 1, 100.0f, 50.0, 0.0f, "", "Not enough memory available"},
    {"nothing_available", -1.0f, 0, 80.0f, 0.0, 0.0f, "Available memory: 0 GB", "Not enough memory available"},
    {"method_4", -1.0f, 4, 80.0f, 50.0, 0.0f, "", "Invalid memory limit method"},
    {"method_negative", 0.0f, -1, 80.0f, 50.0, 0.0f, "", "Invalid memory limit method"},
};

class MemoryBudgetTest : public testing::TestWithParam<Case> {};

TEST_P(MemoryBudgetTest, FollowsTheMethodTable) {
    const Case& c = GetParam();
    // The sink keeps a reference to this stream, so the stream is declared first and outlives it.
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    spdlog::logger logger("budget", sink);
    logger.set_level(spdlog::level::trace);

    const MemoryLimitSetting setting{c.method, c.limit};
    if (c.error) {
        try {
            memory_budget_gb(c.requestedGB, setting, c.availableGB, logger);
            // FAIL() returns from the test when nothing was thrown; an exception of another type
            // is not caught here and fails the test too.
            FAIL() << "expected " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    } else {
        EXPECT_FLOAT_EQ(memory_budget_gb(c.requestedGB, setting, c.availableGB, logger), c.expectedGB);
    }
    // Tests for an empty string, so a row without a log line needs "" and not nullptr.
    if (*c.expectedLog) {
        EXPECT_NE(lines.str().find(c.expectedLog), std::string::npos) << lines.str();
    }
    if (c.requestedGB > 0.0f) {
        EXPECT_EQ(lines.str().find("Available memory"), std::string::npos) << "explicit limit must not query";
    }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, MemoryBudgetTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
