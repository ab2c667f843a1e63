#pragma once
// Named loggers for test programs: components fetch their logger by name at
// construction, so every test that builds one registers the loggers of both programs first.

#include <cstddef>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace telmora::test {

// Fills the engine's and the viewer's logger names and creates the console loggers, once per
// process; later calls do nothing. The console level is warn unless the
// environment variable TELMORA_TEST_LOG_LEVEL names another level ("trace", "info", ...).
void register_test_loggers();

// Collects formatted lines of one named logger; loggers may write from several threads
// while a test reads.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

// Which loggers a capture collects: the named one, or also the children made from it later
// (named "<name>_<child>"), for components that name their logger after an id the test
// does not know.
enum class CaptureScope { kLogger, kLoggerAndChildren };

// Collects the records of one named logger while it lives (the console keeps its own).
// Captures join a sink every test logger holds from registration on, never the logger's own
// sink list, which a component's thread may be walking while the capture starts or ends.
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(const std::string& logger_name,
                              spdlog::level::level_enum level = spdlog::level::trace,
                              CaptureScope scope = CaptureScope::kLogger);
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::string text() const { return sink_->text(); }
    bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
    // How often the fragment was logged so far: a worker's passes, as it logs them.
    std::size_t count(const std::string& fragment) const;

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace telmora::test
