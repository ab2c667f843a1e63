#pragma once
// One rectangle of IQ tiles of one channel of one front-end setting.

#include <cstdint>
#include <string>

namespace telmora {

struct IQRegion {
    std::int64_t ti_from = 0;  // both ends included
    std::int64_t ti_to = 0;
    std::int64_t fi_from = 0;
    std::int64_t fi_to = 0;
    std::uint8_t fes = 0;  // position in the record's frontEndSettings
    std::uint8_t ci = 0;   // position in that setting's channelsHz

    // "Freq: {}-{} @ fes {} channel {}. Time: {}-{}"
    std::string to_string() const;

    bool operator==(const IQRegion&) const = default;
};

}  // namespace telmora
