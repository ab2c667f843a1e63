// audio_sink_probe: plays two complex tones through the audio sink, to hear or record
// (SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.raw) what the sink makes of a region.
//
// A region of --band Hz over --duration s holds one tone per channel (--tone0, --tone1 Hz
// from the band's centre, amplitudes --amp0, --amp1), sampled at the band's width. A sink
// without a settings file consumes it, plays for --seconds and stops, then prints
//   audio_sink_probe: state=S length=L end_frame=E cursor=C
// with the cursor as it was before Stop. Exit status 0 when the audio was ready (state 2),
// 1 otherwise, 2 on bad usage.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <iostream>
#include <memory>
#include <numbers>

#include <cxxopts.hpp>

#include "client/frontend/iq_proc_sinks/audio_sink.h"
#include "common/logging.h"
#include "tests/support/wait_until.h"

namespace {

using namespace telmora;

IQSamples complex_tone(double hz, double amplitude, double rate, double seconds) {
    const auto n = static_cast<std::size_t>(std::llround(rate * seconds));
    IQSamples samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        samples[i] = {static_cast<float>(amplitude * std::cos(phase)), static_cast<float>(amplitude * std::sin(phase))};
    }
    return samples;
}

int run(const cxxopts::ParseResult& args) {
    const double band = args["band"].as<double>();
    const double duration = args["duration"].as<double>();
    const double seconds = args["seconds"].as<double>();
    if (!(band > 0.0) || !(duration > 0.0) || !(seconds >= 0.0)) {
        std::cerr << "audio_sink_probe: --band and --duration must be positive, --seconds not negative\n";
        return 2;
    }
    IQChannels output;
    output.channels.push_back(complex_tone(args["tone0"].as<double>(), args["amp0"].as<double>(), band, duration));
    output.channels.push_back(complex_tone(args["tone1"].as<double>(), args["amp1"].as<double>(), band, duration));
    ExtractedIQ extracted;
    extracted.time_min = 0.0;
    extracted.time_max = duration;
    extracted.freq_min = 0.0;
    extracted.freq_max = band;
    extracted.bandwidth = band;
    extracted.center_freq = band / 2.0;
    extracted.channels = output.channels;
    extracted.ready = true;

    auto config = std::make_shared<ConfigStruct>();
    // The program writes its fonts into the share directory; the probe takes the system's copy.
    config->imgui.font = "/usr/share/fonts/truetype/croscore/Cousine-Regular.ttf";
    AudioSink sink(config);
    sink.reload_config("");  // no settings file: the application's defaults
    sink.consume_audio(output, extracted);

    sink.play();
    // Plays for the time asked, or until the audio ends first.
    (void)test::wait_until([&] { return !sink.playing() || sink.cursor() >= sink.end_frame(); },
                           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)),
                           nullptr, std::chrono::milliseconds(10));
    const std::uint64_t cursor = sink.cursor();
    sink.stop();

    std::printf("audio_sink_probe: state=%d length=%llu end_frame=%llu cursor=%llu\n", sink.state(),
                static_cast<unsigned long long>(sink.length()), static_cast<unsigned long long>(sink.end_frame()),
                static_cast<unsigned long long>(cursor));
    return sink.state() == AudioSink::kReady ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("audio_sink_probe", "Plays two complex tones through the audio sink");
    options.add_options()
        ("tone0", "tone of channel 0, Hz from the band's centre", cxxopts::value<double>()->default_value("0"))
        ("tone1", "tone of channel 1, Hz from the band's centre", cxxopts::value<double>()->default_value("0"))
        ("amp0", "amplitude of channel 0", cxxopts::value<double>()->default_value("1"))
        ("amp1", "amplitude of channel 1", cxxopts::value<double>()->default_value("0.5"))
        ("band", "width of the region, Hz (the sample rate)", cxxopts::value<double>()->default_value("9980"))
        ("duration", "length of the region, s", cxxopts::value<double>()->default_value("10"))
        ("seconds", "how long to play, s", cxxopts::value<double>()->default_value("2"))
        ("h,help", "this text");
    try {
        const auto args = options.parse(argc, argv);
        if (args.count("help") != 0) {
            std::cout << options.help() << '\n';
            return 0;
        }
        // Warnings and errors of the sink on the console; the result line stays alone on stdout.
        add_viewer_logger_names();
        create_console_loggers();
        set_sink_level(0, spdlog::level::warn);
        return run(args);
    } catch (const cxxopts::exceptions::exception& error) {
        std::cerr << "audio_sink_probe: " << error.what() << '\n' << options.help() << '\n';
        return 2;
    }
}
