#pragma once
// A region of a collection in time x frequency x power, and the orientation numbers of a
// spectrogram view. PortalBounds is handed to overlay plug-ins by reference, so its member
// order is part of the plug-in interface and must not change.

#include <cstdint>
#include <mutex>
#include <string>

namespace telmora_plugins {

struct PortalBounds {
    PortalBounds() = default;
    PortalBounds(double time_min_, double time_max_, double freq_min_, double freq_max_, double power_min_,
                 double power_max_)
        : time_min(time_min_),
          time_max(time_max_),
          freq_min(freq_min_),
          freq_max(freq_max_),
          power_min(power_min_),
          power_max(power_max_) {}
    // The mutex belongs to its holder: copies get a fresh one and assignment leaves it
    // alone, and neither takes it, so a copy never waits for another thread.
    PortalBounds(const PortalBounds& other)
        : time_min(other.time_min),
          time_max(other.time_max),
          freq_min(other.freq_min),
          freq_max(other.freq_max),
          power_min(other.power_min),
          power_max(other.power_max) {}
    PortalBounds& operator=(const PortalBounds& other) {
        time_min = other.time_min;
        time_max = other.time_max;
        freq_min = other.freq_min;
        freq_max = other.freq_max;
        power_min = other.power_min;
        power_max = other.power_max;
        return *this;
    }

    // Plain IEEE comparisons: a NaN value never compares equal.
    bool operator==(const PortalBounds& other) const {
        return same_area(other) && power_min == other.power_min && power_max == other.power_max;
    }
    bool operator!=(const PortalBounds& other) const { return !(*this == other); }

    // Equal time and frequency ranges; power ignored.
    bool same_area(const PortalBounds& other) const {
        return time_min == other.time_min && time_max == other.time_max && freq_min == other.freq_min &&
               freq_max == other.freq_max;
    }
    // Other's time and frequency ranges lie inside these, ends included; power ignored.
    bool contains(const PortalBounds& other) const {
        return other.time_min >= time_min && other.time_max <= time_max && other.freq_min >= freq_min &&
               other.freq_max <= freq_max;
    }
    // Touching ends count as overlapping; power ignored.
    bool overlaps(const PortalBounds& other) const {
        return !(time_min > other.time_max || other.time_min > time_max || freq_min > other.freq_max ||
                 other.freq_min > freq_max);
    }
    // A range of zero width in any dimension; a reversed range is not empty.
    bool is_empty() const { return time_min == time_max || freq_min == freq_max || power_min == power_max; }

    // "{fmin}-{fmax} Hz x {tmin}-{tmax} Sec x {pmin}-{pmax} dB", numbers as a stream writes
    // a double by default.
    std::string to_string() const;

    std::mutex mutex;
    double time_min = 0.0;   // seconds since the Unix epoch, UTC
    double time_max = 0.0;
    double freq_min = 0.0;   // Hz
    double freq_max = 0.0;
    double power_min = 0.0;  // dB
    double power_max = 0.0;
};

}  // namespace telmora_plugins

namespace telmora {

using telmora_plugins::PortalBounds;

// Orientation number 0..7 of a spectrogram view; its three bits are independent.
struct TimeDirection {
    // Bit 0 clear: time runs down the rows, frequency along the columns.
    static constexpr bool is_vertical(std::int32_t direction) { return (direction & 1) == 0; }
    // Bit 1 clear: time minimum at the top (vertical) or left (horizontal).
    static constexpr bool is_time_ascending(std::int32_t direction) { return (direction & 2) == 0; }
    // Bit 2 clear: frequency minimum at the left (vertical) or top (horizontal).
    static constexpr bool is_freq_ascending(std::int32_t direction) { return (direction & 4) == 0; }
};

struct Bounds;
// The collection record's extent as a region.
PortalBounds to_portal_bounds(const Bounds& bounds);

}  // namespace telmora
