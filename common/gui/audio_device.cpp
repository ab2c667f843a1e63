#include "common/gui/audio_device.h"

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace telmora {

AudioDevice::AudioDevice(std::shared_ptr<StereoAudioSource> source) : source_(std::move(source)) {
    if (!source_) throw std::invalid_argument("Audio device needs a source");
    // SDL's audio brings up its event loop, which would otherwise turn Ctrl+C and
    // termination requests into events that nobody reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        throw std::runtime_error(fmt::format("Cannot start SDL audio: {}", SDL_GetError()));

    SDL_AudioSpec wanted{};
    wanted.freq = static_cast<int>(StereoAudioSource::kSampleRate);
    wanted.format = AUDIO_F32SYS;
    wanted.channels = static_cast<Uint8>(StereoAudioSource::kChannels);
    wanted.samples = 1024;
    wanted.callback = &AudioDevice::fill;
    wanted.userdata = this;
    SDL_AudioSpec obtained{};
    // No changes allowed: SDL converts to whatever the hardware plays.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (device_ == 0) {
        const std::string reason = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        throw std::runtime_error(fmt::format("Cannot open audio playback device: {}", reason));
    }
    // The callback copies frames as they are; anything but this format is refused here,
    // never on the device's thread.
    if (obtained.format != AUDIO_F32SYS || obtained.channels != StereoAudioSource::kChannels) {
        SDL_CloseAudioDevice(device_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        throw std::runtime_error(fmt::format("Audio playback device opened with format {} and {} channels",
                                             obtained.format, obtained.channels));
    }
}

AudioDevice::~AudioDevice() {
    SDL_CloseAudioDevice(device_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void AudioDevice::play() { SDL_PauseAudioDevice(device_, 0); }

void AudioDevice::pause() { SDL_PauseAudioDevice(device_, 1); }

bool AudioDevice::playing() const { return SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_PLAYING; }

void AudioDevice::replace_samples(std::vector<float> samples) {
    SDL_LockAudioDevice(device_);
    source_->replace_samples(std::move(samples));
    SDL_UnlockAudioDevice(device_);
}

void SDLCALL AudioDevice::fill(void* user_data, Uint8* stream, int length) {
    auto* self = static_cast<AudioDevice*>(user_data);
    constexpr std::size_t kFrameBytes = StereoAudioSource::kChannels * sizeof(float);
    const std::size_t bytes = static_cast<std::size_t>(length);
    std::uint64_t frames = 0;
    self->source_->read(reinterpret_cast<float*>(stream), bytes / kFrameBytes, &frames);
    // Past the end of the audio the device plays silence.
    const std::size_t written = static_cast<std::size_t>(frames) * kFrameBytes;
    std::memset(stream + written, 0, bytes - written);
}

}  // namespace telmora
