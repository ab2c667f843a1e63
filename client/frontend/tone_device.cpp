#include "client/frontend/tone_device.h"

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace telmora {

namespace {

constexpr std::size_t kFrameBytes = SineTone::kChannels * sizeof(float);

}  // namespace

ToneDevice::ToneDevice(std::shared_ptr<SineTone> tone) : tone_(std::move(tone)) {
    if (!tone_) throw std::invalid_argument("Tone device needs a tone");
    // SDL's audio brings up its event loop, which would otherwise turn Ctrl+C and
    // termination requests into events that nobody reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        throw std::runtime_error(fmt::format("Cannot start SDL audio: {}", SDL_GetError()));

    SDL_AudioSpec wanted{};
    wanted.freq = static_cast<int>(SineTone::kSampleRate);
    wanted.format = AUDIO_F32SYS;
    wanted.channels = static_cast<Uint8>(SineTone::kChannels);
    wanted.samples = 1024;
    wanted.callback = &ToneDevice::fill;
    wanted.userdata = tone_.get();
    SDL_AudioSpec obtained{};
    // No changes allowed: SDL converts to whatever the hardware plays, and the
    // check below holds the callback to the one format it writes.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    std::string failure;
    if (device_ == 0) {
        failure = fmt::format("Cannot open audio playback device: {}", SDL_GetError());
    } else if (obtained.format != AUDIO_F32SYS) {
        failure = "Unexpected format";
    } else if (obtained.channels != SineTone::kChannels) {
        failure = "Unexpected number of channels";
    } else if (obtained.freq != static_cast<int>(SineTone::kSampleRate)) {
        failure = fmt::format("Unexpected sample rate {}", obtained.freq);
    }
    if (!failure.empty()) {
        if (device_ != 0) SDL_CloseAudioDevice(device_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        throw std::runtime_error(failure);
    }
}

ToneDevice::~ToneDevice() {
    SDL_CloseAudioDevice(device_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void ToneDevice::start() { SDL_PauseAudioDevice(device_, 0); }

void ToneDevice::stop() { SDL_PauseAudioDevice(device_, 1); }

bool ToneDevice::playing() const { return SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_PLAYING; }

void SDLCALL ToneDevice::fill(void* user_data, Uint8* stream, int length) {
    if (stream == nullptr || length <= 0) return;
    const std::size_t bytes = static_cast<std::size_t>(length);
    const std::size_t frames = bytes / kFrameBytes;
    auto* tone = static_cast<SineTone*>(user_data);
    if (tone == nullptr) {
        std::memset(stream, 0, bytes);
        return;
    }
    tone->read(reinterpret_cast<float*>(stream), frames);
    // A partial frame at the end (never asked for in this format) stays silent.
    std::memset(stream + frames * kFrameBytes, 0, bytes - frames * kFrameBytes);
}

}  // namespace telmora
