#pragma once
// An SDL playback device fed from a StereoAudioSource: 32-bit float, 2 channels,
// 48000 Hz (SDL converts when the hardware wants something else). Opened paused.

#include <SDL2/SDL_audio.h>

#include <memory>
#include <vector>

#include "common/stereo_audio_source.h"

namespace telmora {

class AudioDevice {
public:
    // Raises std::runtime_error naming SDL's reason when no playback device can be opened.
    explicit AudioDevice(std::shared_ptr<StereoAudioSource> source);
    ~AudioDevice();
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    void play();
    void pause();
    bool playing() const;

    // New audio from its start, safe while the device plays: the swap happens
    // under the device lock, between two callbacks.
    void replace_samples(std::vector<float> samples);

    const std::shared_ptr<StereoAudioSource>& source() const { return source_; }

private:
    static void SDLCALL fill(void* user_data, Uint8* stream, int length);

    std::shared_ptr<StereoAudioSource> source_;
    SDL_AudioDeviceID device_ = 0;
};

}  // namespace telmora
