#pragma once
// One rectangle of IQ tiles of one channel of one front-end setting.

#include <cstdint>
#include <limits>
#include <string>

namespace telmora {

struct IQRegion {
    std::int64_t ti_from = 0;  // both ends included
    std::int64_t ti_to = 0;
    std::int64_t fi_from = 0;
    std::int64_t fi_to = 0;
    std::uint8_t fes = 0;  // position in the record's frontEndSettings
    std::uint8_t ci = 0;   // position in that setting's channelsHz
    // Time (s) of ti 0 as the channel's tiles store it; the engine may start a channel's
    // time grid later than its setting. NaN: the setting's start.
    double time_origin = std::numeric_limits<double>::quiet_NaN();

    // "Freq: {}-{} @ fes {} channel {}. Time: {}-{}"
    std::string to_string() const;

    bool operator==(const IQRegion& other) const {
        return ti_from == other.ti_from && ti_to == other.ti_to && fi_from == other.fi_from && fi_to == other.fi_to &&
               fes == other.fes && ci == other.ci;
    }
};

}  // namespace telmora
