#include "tests/support/test_loggers.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.h"

namespace telmora::test {

namespace {

// Test programs build components of both programs, so they register both lists; the names
// the lists share ("main", "IQPlane" and the shared list) are registered once.
void add_test_logger_names() {
    add_engine_logger_names();
    add_viewer_logger_names();
    auto& list = logger_names();
    std::lock_guard lock(list.mutex);
    std::vector<std::string> unique;
    for (const auto& name : list.names) {
        if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
    }
    list.names = std::move(unique);
}

}  // namespace

void register_test_loggers() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (logger_names_snapshot().empty()) add_test_logger_names();
        if (!spdlog::get("main")) create_console_loggers();
        auto level = spdlog::level::warn;
        if (const char* wanted = std::getenv("TELMORA_TEST_LOG_LEVEL"); wanted != nullptr && *wanted != '\0') {
            level = spdlog::level::from_str(wanted);
        }
        set_sink_level(0, level);
    });
}

ScopedLogCapture::ScopedLogCapture(const std::string& logger_name, spdlog::level::level_enum level) {
    register_test_loggers();
    logger_ = spdlog::get(logger_name);
    if (!logger_) throw std::runtime_error("No logger named " + logger_name + " to capture");
    sink_ = std::make_shared<CaptureSink>();
    sink_->set_level(level);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
}

ScopedLogCapture::~ScopedLogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

}  // namespace telmora::test
