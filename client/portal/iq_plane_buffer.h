#pragma once
// The IQ plane buffer of the IQ assembler. Its producer unlocks the content before
// committing, and waits for a free plane in short periods.

#include <chrono>

#include <spdlog/spdlog.h>

#include "client/portal/double_buffer.h"
#include "client/portal/iq_plane_content.h"

namespace telmora {

struct IQPlaneTraits {
    using Content = IQPlaneContent;
    static constexpr const char* kPlaneLogger = "IQPlane";
    static constexpr const char* kBufferLogger = "IQPlaneBuffer";
    static constexpr std::chrono::milliseconds kWaitPeriod{100};
    static constexpr bool kDeadlineHoldsOverWakeups = false;
    static constexpr bool kCommitReleasesContent = false;
    static constexpr spdlog::level::level_enum kUnlockLevel = spdlog::level::debug;
};

using IQPlane = BufferedPlane<IQPlaneTraits>;
using IQPlaneBuffer = DoubleBuffer<IQPlaneTraits>;

}  // namespace telmora
