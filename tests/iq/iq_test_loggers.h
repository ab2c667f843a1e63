#pragma once
// Registers the loggers of the IQ processing classes at trace level, so tests can
// capture what they log even before the viewer's logger list is set up.

#include <string>

#include <spdlog/spdlog.h>

#include "tests/support/test_loggers.h"

namespace telmora::test {

inline void register_iq_loggers() {
    register_test_loggers();
    for (const char* name : {"PfbResampler", "NaturalAudioProc", "NoopFileProc", "FileSink"}) {
        if (spdlog::get(name)) continue;
        auto logger = std::make_shared<spdlog::logger>(name);
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
}

}  // namespace telmora::test
