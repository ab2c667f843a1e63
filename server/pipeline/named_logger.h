#pragma once
// Fetches a registered named logger; components take theirs at construction.

#include <memory>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

namespace telmora {

// Raises "Logger {} not found" when the name was never registered.
inline std::shared_ptr<spdlog::logger> fetch_named_logger(const std::string& name) {
    auto logger = spdlog::get(name);
    if (!logger) throw std::runtime_error("Logger " + name + " not found");
    return logger;
}

}  // namespace telmora
