#pragma once
// Named loggers for test programs: components fetch their logger by name at
// construction, so every test that builds one registers the loggers of both programs first.

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace telmora::test {

// Fills the engine's and the viewer's logger names and creates the console loggers, once per
// process; later calls do nothing. The console level is warn unless the
// environment variable TELMORA_TEST_LOG_LEVEL names another level ("trace", "info", ...).
void register_test_loggers();

// Collects the records of one named logger while it lives (the console keeps its own).
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(const std::string& logger_name,
                              spdlog::level::level_enum level = spdlog::level::trace);
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::string text() const { return stream_.str(); }
    bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
};

}  // namespace telmora::test
