#pragma once
// A collection the engine's stages make of a synthetic recording with drifting carriers,
// for the drift search's tests: four channels of 65536 Hz (4096 bins of 64 Hz, rows of
// 7.8125 ms), 16 s (two 8 s windows of 1024 rows) in 256 x 256 tiles, noise of RMS 8, and
//   rising   from 40000 Hz at +3000 Hz/s, across tile borders and the channel (and strip)
//            border at 65536 Hz, 8.5 s in;
//   falling  from 180000 Hz at -2500 Hz/s, across tile borders;
//   steady   at 120000 Hz;
// a burst in channel 3 (196608 to 262144 Hz) from 5 s to 5.5 s at 16 times the noise
// power, and 0.25 s without data from 10 s on. Frequencies count from the band's lower
// edge, times from the recording's first sample.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/engine_iq_collection.h"

namespace telmora::test {

struct SceneTone {
    const char* name;
    double start_hz;  // above the band's lower edge, at the recording's start
    double rate_hz_s;
};

inline const std::vector<SceneTone>& drift_scene_tones() {
    static const std::vector<SceneTone> tones = {
        {"rising", 40000.0, 3000.0}, {"falling", 180000.0, -2500.0}, {"steady", 120000.0, 0.0}};
    return tones;
}

inline constexpr double kSceneBinHz = 64.0;
inline constexpr double kSceneRowSeconds = 512.0 / 65536.0;
inline constexpr double kSceneSeconds = 16.0;
inline constexpr double kSceneBurstStart = 5.0;
inline constexpr double kSceneBurstSeconds = 0.5;
inline constexpr double kSceneGapStart = 10.0;
inline constexpr double kSceneChannelHz = 65536.0;

struct DriftScene {
    EngineIQCollection made;
    double band_low_hz = 0.0;  // the band's lower edge
    double start_s = 0.0;      // UNIX time of the first sample

    // Absolute frequency of a tone at a UNIX time.
    double tone_hz(const SceneTone& tone, double unix_s) const {
        return band_low_hz + tone.start_hz + tone.rate_hz_s * (unix_s - start_s);
    }
};

// `with_iq` adds IQ tiles (for playing a hit's raw data).
DriftScene write_drift_scene(const std::filesystem::path& work, const std::filesystem::path& public_dir,
                             bool with_iq = false);

}  // namespace telmora::test
