/*
 * Registers the loggers of both programs and lets a test collect what one of them writes.
 * Registration hangs one shared hub on the loggers, and the hub passes each record to the captures
 * whose name and level match. A ScopedLogCapture adds its own sink to the hub's list and takes it
 * out on destruction, so a logger that already holds the hub keeps its sink list unchanged while
 * captures come and go.
 */
#include "tests/support/test_loggers.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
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
    // The mutex is held through the delivery, so once remove() has returned, no record is still on
    // its way to that capture.
    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(mutex_);
        for (const Capture& capture : captures_) {
            // A logger checks each sink's level before handing over a record; calling the capture
            // directly skips that, so its level is checked here.
            if (capture.takes(msg.logger_name) && capture.sink->should_log(msg.level)) capture.sink->log(msg);
        }
    }
    void flush() override {}
    // A format set on a logger reaches its sinks too; ignoring it keeps the captures at their own
    // "%l %v" lines.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void add(const std::string& logger_name, CaptureScope scope, std::shared_ptr<CaptureSink> capture) {
        std::lock_guard lock(mutex_);
        captures_.push_back(Capture{logger_name, scope, std::move(capture)});
    }
    void remove(const CaptureSink* capture) {
        std::lock_guard lock(mutex_);
        std::erase_if(captures_, [&](const Capture& entry) { return entry.sink.get() == capture; });
    }

private:
    struct Capture {
        std::string logger_name;
        CaptureScope scope;
        std::shared_ptr<CaptureSink> sink;

        // With children included, a capture of "main" takes "main" and "main_a", but neither
        // "main_", which has no child part, nor "mainly", which lacks the underscore.
        bool takes(spdlog::string_view_t name) const {
            const std::string_view record(name.data(), name.size());
            if (record == logger_name) return true;
            // Children are named "<parent>_<child>" (see get_child_logger).
            return scope == CaptureScope::kLoggerAndChildren && record.size() > logger_name.size() + 1 &&
                   record.substr(0, logger_name.size()) == logger_name && record[logger_name.size()] == '_';
        }
    };

    std::mutex mutex_;
    std::vector<Capture> captures_;
};

std::shared_ptr<CaptureHub> capture_hub() {
    static auto hub = std::make_shared<CaptureHub>();
    return hub;
}

// Joins the hub to a logger once; loggers made after registration join at their first capture.
void join_capture_hub(spdlog::logger& logger) {
    auto hub = capture_hub();
    auto& sinks = logger.sinks();
    // Compares pointers, so a logger that holds the hub already does not get each record delivered
    // twice.
    if (std::find(sinks.begin(), sinks.end(), hub) == sinks.end()) sinks.push_back(hub);
}

}  // namespace

void register_test_loggers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Names that are already filled in are kept, and so are loggers that exist already.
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

ScopedLogCapture::ScopedLogCapture(const std::string& logger_name, spdlog::level::level_enum level,
                                   CaptureScope scope) {
    register_test_loggers();
    auto logger = spdlog::get(logger_name);
    if (!logger) throw std::runtime_error("No logger named " + logger_name + " to capture");
    // Children made from now on are clones of the logger and so hold the hub as well.
    join_capture_hub(*logger);
    // The sink gets its level and pattern before it joins the hub, because records from other
    // threads may reach it at once after that.
    sink_ = std::make_shared<CaptureSink>();
    sink_->set_level(level);
    sink_->set_pattern("%l %v");
    capture_hub()->add(logger_name, scope, sink_);
}

ScopedLogCapture::~ScopedLogCapture() { capture_hub()->remove(sink_.get()); }

std::size_t ScopedLogCapture::count(const std::string& fragment) const {
    const std::string captured = text();
    std::size_t found = 0;
    // The search resumes behind each match, so "aa" counts twice in "aaaa".
    for (auto at = captured.find(fragment); at != std::string::npos; at = captured.find(fragment, at + fragment.size()))
        ++found;
    return found;
}

}  // namespace telmora::test
