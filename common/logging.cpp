/*
 * Keeps one list of logger names and builds the spdlog loggers from it. A program first adds its
 * names with add_engine_logger_names or add_viewer_logger_names, then calls
 * create_console_loggers; after that the lookups, child loggers and level changes have something
 * to find. The loggers are created to pass everything on and the two shared sinks filter, so a
 * level set on a sink counts for each logger that holds it.
 */
#include "common/logging.h"

#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace telmora {

namespace {

const char* const kSharedNames[] = {"AnonAwsAuth", "AwsLogin", "Config", "Eula", "PluginFactories"};

const char* const kEngineNames[] = {
    "Engine",   "EngineProgress", "Stage1Plane", "Stage1", "Stage1Writer",
    "IQPlane",  "IQWriter",       "GupHead",     "GupRead", "main",
    "TelCentral", "Server",       "Stage2",      "Stage3", "Stage3Writer"};

const char* const kViewerNames[] = {
    "AwsBackend",   "LocalAuth",       "HttpAuth",         "MockAuth",       "TMSAssembler",
    "IQAssembler",  "PfbResampler",    "Mock",             "Local",          "Http",
    "Client",       "OverlayRenderer", "MockLogin",        "LocalLogin",     "HttpLogin",
    "PlaneContent", "Plane",           "PlaneBuffer",      "IQPlaneContent", "IQPlane",
    "IQPlaneBuffer", "main",           "Portal",           "Heckbert",       "MajorTick",
    "TickDimens",   "IQProcHandler",   "CandidateTagQueue", "SingleCandidateTagBbox", "CandidateTagBbox",
    "ZoomInTool",   "AxesLayer",       "ManualTag",        "ZoomOutTool",    "PanTool",
    "TagBbox",      "NaturalAudioProc", "DebugNoneIQProc", "NoopFileProc",   "AudioSink",
    "FileSink"};

void append_names(const char* const* begin, const char* const* end) {
    auto& list = logger_names();
    std::lock_guard lock(list.mutex);
    for (auto it = begin; it != end; ++it) list.names.emplace_back(*it);
}

}  // namespace

LoggerNames& logger_names() {
    static LoggerNames list;
    return list;
}

std::vector<std::string> logger_names_snapshot() {
    auto& list = logger_names();
    std::lock_guard lock(list.mutex);
    // Callers loop over a copy so that the mutex, which isn't recursive, is free while they work.
    return list.names;
}

void add_shared_logger_names() {
    append_names(std::begin(kSharedNames), std::end(kSharedNames));
}

// The engine and viewer sets have names in common, and spdlog refuses to register a name twice, so
// a process adds just one of the two sets, once, before create_console_loggers.
void add_engine_logger_names() {
    add_shared_logger_names();
    append_names(std::begin(kEngineNames), std::end(kEngineNames));
}

void add_viewer_logger_names() {
    add_shared_logger_names();
    append_names(std::begin(kViewerNames), std::end(kViewerNames));
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> upload_distributor() {
    static const auto distributor = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return distributor;
}

void create_console_loggers() {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    console->set_level(spdlog::level::info);
    const spdlog::sinks_init_list sinks{console, upload_distributor()};
    for (const auto& name : logger_names_snapshot()) {
        auto logger = std::make_shared<spdlog::logger>(name, sinks);
        // Trace lets each message through to the sinks: a debug message stops at the console sink,
        // set to info above, and still reaches the distributor.
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
}

void set_sink_level(int kind, spdlog::level::level_enum level) {
    for (const auto& name : logger_names_snapshot()) {
        auto logger = spdlog::get(name);
        // Checked before the kind, so a listed name without a logger throws even for a kind that
        // changes nothing.
        if (!logger) throw std::runtime_error(fmt::format("Logger {} not found", name));
        if (kind != 0 && kind != 1) continue;
        auto& sinks = logger->sinks();
        if (sinks.size() > static_cast<size_t>(kind)) sinks[kind]->set_level(level);
    }
}

std::shared_ptr<spdlog::logger> get_child_logger(const std::string& parent, const std::string& child) {
    auto parent_logger = spdlog::get(parent);
    if (!parent_logger) throw std::runtime_error(fmt::format("Parent logger {} not found", parent));
    if (child.empty()) return parent_logger;

    const std::string name = fmt::format("{}_{}", parent, child);
    // Held across lookup and registration so two threads asking for the same
    // child get one logger and one list entry.
    auto& list = logger_names();
    std::lock_guard lock(list.mutex);
    if (auto existing = spdlog::get(name)) return existing;
    // Listed and registered under one lock, so set_sink_level, which works from a snapshot, finds
    // a logger for a child name it sees.
    list.names.push_back(name);
    // The clone shares the parent's sinks and copies its level, so later sink level changes cover
    // it too.
    auto clone = parent_logger->clone(name);
    spdlog::register_logger(clone);
    return clone;
}

spdlog::level::level_enum level_from_config(int loglevel) {
    // The numbers don't follow severity: 5 is the quietest level and 0 the next. Values outside 0
    // to 5 give info.
    switch (loglevel) {
        case 0: return spdlog::level::err;
        case 1: return spdlog::level::warn;
        case 2: return spdlog::level::info;
        case 3: return spdlog::level::debug;
        case 4: return spdlog::level::trace;
        case 5: return spdlog::level::critical;
        default: return spdlog::level::info;
    }
}

std::shared_ptr<spdlog::logger> named_logger_or_silent(const std::string& name) {
    if (auto logger = spdlog::get(name)) return logger;
    // Not registered, so each miss makes a new object and the name stays free for
    // create_console_loggers.
    return std::make_shared<spdlog::logger>(name);
}

std::shared_ptr<spdlog::logger> fetch_named_logger(const std::string& name) {
    auto logger = spdlog::get(name);
    if (!logger) throw std::runtime_error(fmt::format("Logger {} not found", name));
    return logger;
}

}  // namespace telmora
