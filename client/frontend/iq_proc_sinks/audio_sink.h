#pragma once
// The IQ sink that plays an audio processor's output. consume_audio maps the region's
// band onto the audible range, shifts it up to the middle of that range and keeps the
// real part at 48000 Hz stereo (first channel left, second right) for a playback
// device of the sink's own. Its output window plays the audio with a cursor and shows a
// spectrogram of one Stokes parameter of the channels, computed on request by the
// display worker thread "AudioRecalcVis", with the PSD at the cursor and knobs for the
// shown time, frequency and power ranges.
//
// Threads: the GUI thread (output window, settings, Play/Stop), the processing
// handler's worker (consume_audio), the display worker and the device's callback.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "client/frontend/iq_proc_sinks/sink_base.h"
#include "client/overlays/tick_dimens.h"
#include "client/portal/display_area.h"
#include "client/portal/portal_images.h"
#include "common/config_struct.h"
#include "common/gui/audio_device.h"

namespace telmora {

class AudioSink : public SinkBase {
public:
    static constexpr const char* kId = "com.telmora.iq_sink.audio_sink";
    enum State : std::int32_t { kNotStarted = 0, kProcessing = 1, kReady = 2, kFailed = 3 };

    // Follows the application's configuration (Config::config_struct) for the portal
    // settings and the font.
    AudioSink();
    // Takes the portal settings and the font from this record only.
    explicit AudioSink(std::shared_ptr<const ConfigStruct> config);
    ~AudioSink() override;

    std::string id() override { return kId; }
    void reload_config(const std::string& path) override;
    void show_settings() override {}
    void show_output() override;
    std::int32_t window_flags() override { return 8; }  // no scroll bar
    void reserved_hook_a() override {}
    void reserved_hook_b() override {}
    void reserved_hook_c() override {}
    void consume_file(const IQChannels&, const PortalBounds&, const std::string&) override {}
    void consume_audio(const IQChannels& output, const ExtractedIQ& extracted) override;
    void save_config(const std::string& path) override;

    // Moves the playback cursor to the frame of the start of the shown time range.
    void seek_audio_cursor();
    // Asks the display worker for a full recomputation.
    void request_recalc();
    // Colormap, time direction and audible range from the portal settings; white
    // 1-pixel cursor.
    void apply_portal_settings();

    // What Play and Stop do; Play acts only while audio is ready.
    void play();
    void stop();

    // The display worker's image sizes follow this space (the output window sets it
    // every frame); `spacing` is the height of one row of controls.
    void set_content_size(float width, float height, float spacing);
    // What the FFT order slider, the Stokes combo and Update do.
    void set_fft_order(int order);
    void set_stokes_index(std::int64_t index);
    void reset_power_range();

    // Under the images guard: the cursor line, PSD at the cursor (and axes) on the
    // latest rendered spectrogram.
    void draw_view_now();

    // Observers for the host and for tests.
    bool ready() const { return ready_; }
    // Why the playback device could not be opened; empty when it was.
    const std::string& device_error() const { return device_error_; }
    std::int32_t state() const;
    bool playing() const { return playing_; }
    // Whether the playback device runs: a paused device reads no frames.
    bool device_playing() const { return device_ && device_->playing(); }
    std::uint64_t length() const { return length_; }
    std::uint64_t end_frame() const { return end_frame_; }
    std::uint64_t cursor() const;
    std::pair<double, double> audible_range() const;
    PortalBounds display_bounds() const;
    PortalBounds extent() const;
    std::int32_t time_direction() const;
    std::int32_t colormap() const;
    cv::Scalar cursor_colour() const;
    std::int32_t cursor_line_width() const;
    bool display_has_data() const;
    // A computation was asked for and has not finished.
    bool recalculating() const;
    int fft_order() const { return fft_order_; }
    std::shared_ptr<const TickDimens> axis_geometry() const;
    std::int64_t stokes_index() const;
    std::string stokes_name() const;
    // The spectrogram as last drawn (with cursor) and the shown PSD, RGBA.
    cv::Mat spectrogram_image() const;
    cv::Mat psd_image() const;
    cv::Size spectrogram_size() const;
    cv::Size psd_size() const;
    // The samples being played, interleaved left/right.
    std::vector<float> samples() const;
    const std::shared_ptr<StereoAudioSource>& audio_source() const { return source_; }

private:
    void start();
    void set_state(std::int32_t state);
    void recalc_vis_worker();
    // Ends a request without a picture.
    void finish_without_data();
    void compute_display(const std::vector<IQSamples>& channels, int fft_order, std::int64_t stokes_index);
    // The caller holds images_mutex_.
    void draw_view();
    void draw_knobs();
    void set_colormap(std::int32_t colormap);
    void reload_axis_geometry();
    void release_textures();
    std::shared_ptr<const ConfigStruct> current_config() const;

    std::shared_ptr<spdlog::logger> logger_;
    mutable std::mutex range_mutex_;
    std::function<std::shared_ptr<const ConfigStruct>()> config_source_;
    std::string settings_path_;
    double audible_min_ = 10.0;
    double audible_max_ = 6000.0;

    // The last consumed channels, swapped in under display_mutex_.
    std::shared_ptr<const std::vector<IQSamples>> channels_ = std::make_shared<std::vector<IQSamples>>();

    mutable std::mutex state_mutex_;
    std::int32_t state_ = kNotStarted;
    std::atomic<bool> playing_{false};
    std::atomic<bool> stop_requested_{false};

    std::shared_ptr<StereoAudioSource> source_ = std::make_shared<StereoAudioSource>();
    std::unique_ptr<AudioDevice> device_;
    bool ready_ = false;
    std::string device_error_;  // set once, before the display worker starts
    std::atomic<std::uint64_t> length_{0};
    std::atomic<std::uint64_t> end_frame_{0};
    std::uint64_t shown_cursor_ = 0;
    float progress_ = 0.0f;

    std::atomic<int> fft_order_{7};
    mutable std::mutex stokes_mutex_;
    std::int64_t stokes_index_ = 0;
    std::string stokes_name_;

    mutable std::mutex size_mutex_;
    float content_width_ = 0.0f;
    float content_height_ = 0.0f;
    float spacing_ = 0.0f;
    cv::Size spectrogram_size_{1, 1};
    cv::Size psd_size_{1, 1};

    // The display area's own mutex guards its bounds and pictures; this one guards its
    // recalculate flag, the channels and the worker's wait.
    std::shared_ptr<DisplayArea> display_ = std::make_shared<DisplayArea>(cv::Size(1, 1), cv::Size(1, 1));
    mutable std::mutex display_mutex_;
    std::condition_variable display_signal_;

    mutable std::mutex colour_mutex_;
    std::int32_t colormap_ = 21;
    cv::Mat colour_table_;
    cv::Scalar cursor_colour_{255.0, 255.0, 255.0, 255.0};
    std::int32_t cursor_line_width_ = 1;

    mutable std::mutex images_mutex_;
    PortalImages images_;
    cv::Mat spectrogram_image_;
    unsigned int spectrogram_texture_ = 0;
    unsigned int psd_texture_ = 0;
    cv::Size spectrogram_texture_size_;
    cv::Size psd_texture_size_;

    // Label font and tick sizes of the axes; empty while the font cannot be loaded.
    // Under images_mutex_.
    std::shared_ptr<TickDimens> axis_geometry_;

    // Under display_->mutex with the display's bounds.
    PortalBounds extent_;

    std::thread worker_;
};

}  // namespace telmora
