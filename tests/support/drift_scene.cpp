/*
 * Fills a collection spec from the scene constants, has the collection made, and reads back the
 * band edge and start time on which tone_hz relies.
 */
#include "tests/support/drift_scene.h"

namespace telmora::test {

DriftScene write_drift_scene(const std::filesystem::path& work, const std::filesystem::path& public_dir, bool with_iq) {
    EngineIQCollectionSpec spec;
    spec.description = "drift scene";
    spec.with_tone = false;
    spec.enable_iq = with_iq;
    spec.tile_side = 256;
    spec.noise_rms = 8.0;
    spec.channel_rate_hz = kSceneChannelHz;
    // 63 blocks of 0.25 s and one block's time without data: 16 s.
    spec.seconds_per_file = kSceneSeconds - 0.25;
    for (const SceneTone& tone : drift_scene_tones()) spec.drifts.push_back({tone.start_hz, tone.rate_hz_s, 2.0});
    spec.bursts.push_back({kSceneBurstStart, kSceneBurstSeconds, 4.0, 3, 1});
    // Keyed by block number at four blocks a second: 10 s is block 40. The value, 65536 / 4 =
    // 16384, equals the samples per channel in one block, hence 0.25 s.
    spec.gaps_before_block[static_cast<std::uint64_t>(kSceneGapStart * 4)] = static_cast<std::uint64_t>(kSceneChannelHz / 4);
    DriftScene scene;
    scene.made = write_engine_iq_collection(work, public_dir, spec);
    scene.band_low_hz = scene.made.record->frontEndSettings.front().channelsHz.front().min;
    scene.start_s = scene.made.start_seconds;
    return scene;
}

}  // namespace telmora::test
