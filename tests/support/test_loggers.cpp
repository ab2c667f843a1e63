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

// Hands each record to the captures of its logger's name.
class CaptureHub : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(mutex_);
        for (const auto& [name, capture] : captures_) {
            if (name == msg.logger_name && capture->should_log(msg.level)) capture->log(msg);
        }
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void add(const std::string& logger_name, std::shared_ptr<CaptureSink> capture) {
        std::lock_guard lock(mutex_);
        captures_.emplace_back(logger_name, std::move(capture));
    }
    void remove(const CaptureSink* capture) {
        std::lock_guard lock(mutex_);
        std::erase_if(captures_, [&](const auto& entry) { return entry.second.get() == capture; });
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<CaptureSink>>> captures_;
};

std::shared_ptr<CaptureHub> capture_hub() {
    static auto hub = std::make_shared<CaptureHub>();
    return hub;
}

// Joins the hub to a logger once; loggers made after registration join at their first capture.
void join_capture_hub(spdlog::logger& logger) {
    auto hub = capture_hub();
    auto& sinks = logger.sinks();
    if (std::find(sinks.begin(), sinks.end(), hub) == sinks.end()) sinks.push_back(hub);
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
        for (const auto& name : logger_names_snapshot()) {
            if (auto logger = spdlog::get(name)) join_capture_hub(*logger);
        }
    });
}

ScopedLogCapture::ScopedLogCapture(const std::string& logger_name, spdlog::level::level_enum level) {
    register_test_loggers();
    auto logger = spdlog::get(logger_name);
    if (!logger) throw std::runtime_error("No logger named " + logger_name + " to capture");
    join_capture_hub(*logger);
    logger_name_ = logger_name;
    sink_ = std::make_shared<CaptureSink>();
    sink_->set_level(level);
    sink_->set_pattern("%l %v");
    capture_hub()->add(logger_name_, sink_);
}

ScopedLogCapture::~ScopedLogCapture() { capture_hub()->remove(sink_.get()); }

}  // namespace telmora::test
