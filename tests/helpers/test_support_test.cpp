// The shared test helpers themselves: other tests rely on them silently.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "common/logging.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora::test {
namespace {

TEST(TestLoggers, RegistersEngineLoggersOnce) {
    register_test_loggers();
    const auto names = logger_names_snapshot();
    // spdlog throws when a name is registered twice, so the second call has to skip the loggers
    // already there; the equal snapshots show that it added none.
    register_test_loggers();
    EXPECT_EQ(logger_names_snapshot(), names);
    for (const char* name : {"GupHead", "GupRead", "Stage1", "main"}) EXPECT_NE(spdlog::get(name), nullptr) << name;
}

TEST(TestLoggers, CaptureSeesRecordsOnlyWhileAlive) {
    // The comma runs the registration first; spdlog::get returns null for a name it doesn't know.
    auto logger = (register_test_loggers(), spdlog::get("GupRead"));
    const auto sinks_before = logger->sinks().size();
    {
        ScopedLogCapture capture("GupRead");
        logger->error("Failed to open file {}", "x.raw");
        // Trace is the lowest level, so the capture has to let even these records through. A
        // record is matched as its level, a blank and the message.
        logger->trace("detail");
        EXPECT_TRUE(capture.contains("error Failed to open file x.raw"));
        EXPECT_TRUE(capture.contains("trace detail"));
    }
    EXPECT_EQ(logger->sinks().size(), sinks_before);
    EXPECT_THROW(ScopedLogCapture("NoSuchLogger"), std::runtime_error);
}

// Components log from their own threads while a test starts and ends captures.
TEST(TestLoggers, CapturesComeAndGoWhileAnotherThreadLogs) {
    register_test_loggers();
    auto logger = spdlog::get("GupRead");
    std::atomic<bool> stop{false};
    // Keeps the logger in use while the main thread starts and ends 2000 captures, each of which
    // must find its own record among the busy ones.
    std::thread busy([&] {
        for (int i = 0; !stop; ++i) logger->trace("busy {}", i);
    });
    for (int i = 0; i < 2000; ++i) {
        ScopedLogCapture capture("GupRead");
        logger->trace("round {}", i);
        EXPECT_TRUE(capture.contains("trace round " + std::to_string(i)));
    }
    // Set before join, which would otherwise wait for a loop without end.
    stop = true;
    busy.join();
}

TEST(TempDir, IsUniqueAndRemovedWithItsContents) {
    std::filesystem::path kept;
    {
        TempDir first;
        TempDir second;
        EXPECT_NE(first.path(), second.path());
        ASSERT_TRUE(std::filesystem::is_directory(first.path()));
        std::filesystem::create_directories(first / "a" / "b");
        std::ofstream(first / "a" / "b" / "file.bin") << "data";
        kept = first.path();
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace telmora::test
