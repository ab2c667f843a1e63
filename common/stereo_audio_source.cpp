/*
 * Serves interleaved samples from a vector through a cursor that counts frames, not floats. read
 * copies from the cursor and moves it on, seek sets it, and replace_samples swaps the vector and
 * rewinds. Lengths come from frame_count, which rounds down, so an odd last float is never played.
 */
#include "common/stereo_audio_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace telmora {

StereoAudioSource::StereoAudioSource(std::vector<float> samples) : samples_(std::move(samples)) {}

AudioResult StereoAudioSource::read(float* destination, std::uint64_t frame_count, std::uint64_t* frames_read) {
    const std::uint64_t total = this->frame_count();
    std::uint64_t cursor = cursor_.load();
    // A cursor past the end (samples replaced by fewer) reads nothing rather than wrapping.
    const std::uint64_t available = cursor < total ? total - cursor : 0;
    // With 1000 frames, the cursor at 900 and 256 requested, this gives 100. The next read gives 0
    // and still returns success, so a caller recognises the end by the frame count.
    const std::uint64_t n = std::min(frame_count, available);
    if (n > 0) {
        // Frames become floats for the offset and bytes for the size: from frame 900, 100 frames
        // start at float 1800 and take 800 bytes.
        std::memcpy(destination, samples_.data() + cursor * kChannels, n * kChannels * sizeof(float));
        // A seek made meanwhile from another thread wins over the advance.
        cursor_.compare_exchange_strong(cursor, cursor + n);
    }
    if (frames_read != nullptr) *frames_read = n;
    return AudioResult::success;
}

AudioResult StereoAudioSource::seek(std::uint64_t frame) {
    if (frame > frame_count()) return AudioResult::invalid_args;
    cursor_.store(frame);
    return AudioResult::success;
}

AudioResult StereoAudioSource::get_data_format(AudioFormat* format, std::uint32_t* channels,
                                               std::uint32_t* sample_rate, std::uint8_t* /*channel_map*/,
                                               std::size_t /*channel_map_capacity*/) const {
    if (format != nullptr) *format = kFormat;
    if (channels != nullptr) *channels = kChannels;
    if (sample_rate != nullptr) *sample_rate = kSampleRate;
    return AudioResult::success;
}

AudioResult StereoAudioSource::get_cursor(std::uint64_t* cursor) const {
    if (cursor == nullptr) return AudioResult::invalid_args;
    *cursor = cursor_.load();
    return AudioResult::success;
}

AudioResult StereoAudioSource::get_length(std::uint64_t* length) const {
    if (length == nullptr) return AudioResult::invalid_args;
    *length = frame_count();
    return AudioResult::success;
}

void StereoAudioSource::replace_samples(std::vector<float> samples) {
    samples_ = std::move(samples);
    // The old position would start the new audio midway, or beyond its end and so silent.
    cursor_.store(0);
}

}  // namespace telmora
