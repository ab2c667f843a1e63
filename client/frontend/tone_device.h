#pragma once
// The explorer's own playback device for the audible-range test tone: 32-bit
// float, 2 channels, 48000 Hz, opened paused. The format is checked once when the
// device opens; the data callback only copies the tone and never fails.

#include <SDL2/SDL_audio.h>

#include <memory>

#include "client/frontend/sine_tone.h"

namespace telmora {

class ToneDevice {
public:
    // Raises std::runtime_error when no playback device opens or when it does not
    // take 32-bit float stereo at 48000 Hz ("Unexpected format", "Unexpected number of channels").
    explicit ToneDevice(std::shared_ptr<SineTone> tone);
    ~ToneDevice();
    ToneDevice(const ToneDevice&) = delete;
    ToneDevice& operator=(const ToneDevice&) = delete;

    void start();
    void stop();
    bool playing() const;

    // Fills an SDL output buffer from the tone in `user_data`; silence without a tone.
    static void SDLCALL fill(void* user_data, Uint8* stream, int length);

private:
    std::shared_ptr<SineTone> tone_;
    SDL_AudioDeviceID device_ = 0;
};

}  // namespace telmora
