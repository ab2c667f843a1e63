/*
 * Fixes the compile-time settings with which BufferedPlane and DoubleBuffer hold a PlaneContent:
 * logger names, a wait period of one second, two behaviour flags and a log level. Both aliases
 * take the same traits, so they agree on content type and settings.
 */
#pragma once
// The spectrogram plane buffer of the tile assembler.

#include <chrono>

#include <spdlog/spdlog.h>

#include "client/portal/double_buffer.h"
#include "client/portal/plane_content.h"

namespace telmora {

struct SpectrogramPlaneTraits {
    using Content = PlaneContent;
    static constexpr const char* kPlaneLogger = "Plane";
    static constexpr const char* kBufferLogger = "PlaneBuffer";
    static constexpr std::chrono::milliseconds kWaitPeriod{1000};
    static constexpr bool kDeadlineHoldsOverWakeups = true;
    static constexpr bool kCommitReleasesContent = true;
    static constexpr spdlog::level::level_enum kUnlockLevel = spdlog::level::trace;
};

using Plane = BufferedPlane<SpectrogramPlaneTraits>;
using PlaneBuffer = DoubleBuffer<SpectrogramPlaneTraits>;

}  // namespace telmora
