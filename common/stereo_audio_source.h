#pragma once
// Interleaved stereo 32-bit float frames at 48000 Hz, played from memory.
// read runs on the playback device's thread: one bounded copy, no allocation,
// lock or logging. The cursor is atomic, so seek and get_cursor may come from
// another thread; the samples may be replaced only while no device reads (the
// playback device replaces them under its own lock).

#include <atomic>
#include <cstdint>
#include <vector>

namespace telmora {

enum class AudioResult { success = 0, invalid_args = -2 };

enum class AudioFormat { f32 };

class StereoAudioSource {
public:
    static constexpr std::uint32_t kChannels = 2;
    static constexpr std::uint32_t kSampleRate = 48000;
    static constexpr AudioFormat kFormat = AudioFormat::f32;

    StereoAudioSource() = default;
    explicit StereoAudioSource(std::vector<float> samples);

    // Copies up to frame_count frames into destination (room for 2 floats per frame).
    AudioResult read(float* destination, std::uint64_t frame_count, std::uint64_t* frames_read);
    // invalid_args, cursor unchanged, when frame is beyond the end; the end itself is allowed.
    AudioResult seek(std::uint64_t frame);
    // The channel map is not written.
    AudioResult get_data_format(AudioFormat* format, std::uint32_t* channels, std::uint32_t* sample_rate,
                                std::uint8_t* channel_map, std::size_t channel_map_capacity) const;
    AudioResult get_cursor(std::uint64_t* cursor) const;
    AudioResult get_length(std::uint64_t* length) const;

    // New audio from its start. Not safe while a device reads: see the file comment.
    void replace_samples(std::vector<float> samples);

    std::uint64_t frame_count() const { return samples_.size() / kChannels; }

private:
    std::vector<float> samples_;
    std::atomic<std::uint64_t> cursor_{0};
};

}  // namespace telmora
