#pragma once
// Named loggers: every component logs through a logger registered under its own
// name. All named loggers share one colour console sink at position 0 and one
// distributing sink at position 1 that holds the log-upload sink once it is
// attached; the sink lists of the loggers themselves never change after creation,
// so attaching is safe while other threads log.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace telmora {

// Names of every named logger in registration order: the program's fixed list,
// then child names added by get_child_logger. Names are never removed.
struct LoggerNames {
    std::mutex mutex;
    std::vector<std::string> names;
};
LoggerNames& logger_names();

// Copy of the current list, taken under its lock.
std::vector<std::string> logger_names_snapshot();

void add_shared_logger_names();
void add_engine_logger_names();
void add_viewer_logger_names();

// Creates the shared console sink (level info) and one trace-level logger per
// listed name, with the console sink and the upload distributor.
void create_console_loggers();

// The process-wide distributing sink at position 1 of every named logger (level trace
// unless set_sink_level kind 1 changes it); the log-upload sink is added to it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> upload_distributor();

// kind 0: console sink (position 0), kind 1: log-upload sink (position 1); other kinds change nothing.
void set_sink_level(int kind, spdlog::level::level_enum level);

// Logger named "{parent}_{child}", cloned from the parent on first use; the parent itself for an empty child.
std::shared_ptr<spdlog::logger> get_child_logger(const std::string& parent, const std::string& child);

// Maps the configuration value `loglevel` to a console level
// (0 error, 1 warning, 2 info, 3 debug, 4 trace, 5 critical).
spdlog::level::level_enum level_from_config(int loglevel);

}  // namespace telmora

namespace telmora {

// The registered logger of that name or, when none is registered (a test that did not
// set up logging), an unregistered logger without sinks, so callers never hold null.
std::shared_ptr<spdlog::logger> named_logger_or_silent(const std::string& name);

// The registered logger of that name; raises "Logger {} not found" when there is none.
std::shared_ptr<spdlog::logger> fetch_named_logger(const std::string& name);

}  // namespace telmora
