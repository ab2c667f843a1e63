/*
 * Turns IQ channels into stereo playback and into spectrogram and power pictures of the same
 * region. consume_audio resamples and normalises the samples for the audio source and keeps a copy
 * of the channels; a recalculation request then lets the worker thread draw that copy. Playback
 * and pictures share display_, whose bounds set the play start, the region drawn and the cursor's
 * place. Where locks nest, images_mutex_ comes before display_mutex_, and that before
 * display_->mutex; another order can deadlock.
 */
#include "client/frontend/iq_proc_sinks/audio_sink.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "client/frontend/iq_proc_sinks/audio_view_layout.h"
#include "client/frontend/iq_proc_sinks/hex_color.h"
#include "client/frontend/iq_proc_sinks/pfb_resampler.h"
#include "client/frontend/iq_proc_sinks/stokes_spectrum.h"
#include "client/portal/affine_warp.h"
#include "client/portal/colormap_lut.h"
#include "client/portal/display_render.h"
#include "common/config.h"
#include "common/logging.h"
#include "common/storage/atomic_file.h"

namespace telmora {
namespace {

// Serves as resampling target and as divisor in the oscillator's phase; with two different values
// the sound would be shifted to the wrong pitch.
constexpr double kDeviceRate = 48000.0;
// Must itself pass valid_colormap, since it is used unchecked when a configured value fails there.
constexpr std::int32_t kDefaultColormap = 21;
// OpenCV refuses thicker lines.
constexpr int kMaxLineWidth = 32767;

bool valid_colormap(std::int32_t colormap) { return colormap >= 0 && colormap <= 21; }

// Frame of `time` in audio that spans the extent's time range; 0 for a zero-width
// extent or a time before its start.
std::uint64_t frame_at(double time, const PortalBounds& extent, std::uint64_t length) {
    const double width = extent.time_max - extent.time_min;
    if (width == 0.0 || length == 0) return 0;
    // For an extent of 10 to 20 s and 480,000 frames, 12.5 s is a quarter of the way and gives
    // frame 120,000. A time after the extent gives a frame past the end; the result is not cut to
    // length.
    const double frame = (time - extent.time_min) / width * static_cast<double>(length);
    if (!std::isfinite(frame) || frame <= 0.0) return 0;
    // As a double the largest 64-bit value rounds up to 2^64, so this test catches all values
    // whose cast would overflow.
    if (frame >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(frame);
}

// All samples together onto -1..1: the smallest becomes -1, the largest +1. Samples
// that are all equal carry no sound and become silence.
void normalise(std::vector<float>& samples) {
    if (samples.empty()) return;
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    const double min = *low;
    const double max = *high;
    // Written as a negation so that a NaN limit ends here as well, and the division below never
    // sees a zero range.
    if (!(max > min)) {
        std::fill(samples.begin(), samples.end(), 0.0f);
        return;
    }
    // With samples from -0.2 to 0.6 the scale is 2.5: -0.2 becomes -1, 0.6 becomes 1 and 0.2
    // becomes 0.
    const double scale = 2.0 / (max - min);
    for (float& value : samples) value = static_cast<float>((value - min) * scale - 1.0);
}

}  // namespace

// The configuration is fetched anew at each use, so a later reload sees changed settings; the
// other constructor holds on to the one it is given.
AudioSink::AudioSink() : logger_(named_logger_or_silent("AudioSink")), config_source_([] { return Config::config_struct(); }) {
    start();
}

AudioSink::AudioSink(std::shared_ptr<const ConfigStruct> config)
    : logger_(named_logger_or_silent("AudioSink")), config_source_([config] { return config; }) {
    start();
}

// Shared part of both constructors. The worker starts last because it uses the members set up
// before it.
void AudioSink::start() {
    stokes_name_ = stokes_names[0];
    // One-pixel pictures, so psd_image() has something to return before the first calculation.
    images_.spectrogram_output = cv::Mat::zeros(1, 1, CV_8UC4);
    images_.psd_output = cv::Mat::zeros(1, 1, CV_8UC4);
    colour_table_ = make_colormap_lut(colormap_);
    try {
        // The device is given source_, the object consume_audio later fills. If opening throws,
        // device_ stays null and ready_ keeps its value, which play() checks.
        device_ = std::make_unique<AudioDevice>(source_);
        ready_ = true;
    } catch (const std::exception& error) {
        logger_->error("Failed to open audio playback device: {}", error.what());
        device_error_ = error.what();
    }
    // The pictures of the region need no device: without one they are still drawn,
    // only Play stays unavailable.
    worker_ = std::thread([this] { recalc_vis_worker(); });
}

// The device goes first, while source_ still exists. The worker is joined before the textures are
// released and the members it uses are destroyed.
AudioSink::~AudioSink() {
    if (ready_) device_.reset();
    stop_requested_ = true;
    display_signal_.notify_all();
    if (worker_.joinable()) worker_.join();
    release_textures();
}

std::shared_ptr<const ConfigStruct> AudioSink::current_config() const { return config_source_(); }

void AudioSink::set_state(std::int32_t state) {
    std::lock_guard lock(state_mutex_);
    state_ = state;
}

std::int32_t AudioSink::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

// Leaves the sink in kReady or kFailed; each early return sets kFailed, which keeps play()
// refused. It does not ask for new pictures: the stored channels are drawn at the next
// recalculation.
void AudioSink::consume_audio(const IQChannels& output, const ExtractedIQ& extracted) {
    // Processing first, so that Play is refused from here on; then silence the device.
    set_state(kProcessing);
    if (device_) device_->pause();
    playing_ = false;

    double width = 0.0;
    double centre = 0.0;
    {
        // Minimum and maximum are read under one lock, so width and centre belong to the same
        // range even if the settings change meanwhile.
        std::lock_guard lock(range_mutex_);
        width = audible_max_ - audible_min_;
        centre = (audible_min_ + audible_max_) / 2.0;
    }

    const std::size_t count = output.channels.size();
    if (count != 2) logger_->debug("Number of channels {} != {}", count, 2);
    if (count == 0) {
        logger_->error("Input is empty");
        set_state(kFailed);
        return;
    }
    {
        // The copy is made before the lock is taken, so the lock covers only a pointer swap. A
        // worker still drawing the earlier channels keeps them through its own pointer.
        auto copy = std::make_shared<const std::vector<IQSamples>>(output.channels);
        std::lock_guard lock(display_mutex_);
        channels_ = std::move(copy);
    }

    const std::size_t n = output.channels[0].size();
    logger_->debug("nsamples: {}", n);
    // The width of the audible range is the rate that the samples are brought from; its centre is
    // used only later, by the oscillator.
    const PfbResampler resampler(width, kDeviceRate, 0, 32, 0.5, 2, 90.0, 0.05);
    std::vector<float> samples;
    // Playback is stereo, so channels after the second are kept for the pictures but not played.
    const std::size_t played = std::min<std::size_t>(count, 2);
    for (std::size_t i = 0; i < played; ++i) {
        const IQSamples& channel = output.channels[i];
        // The first channel sets the length; a shorter second one is read only up to its own end.
        const int taken = static_cast<int>(std::min(n, channel.size()));
        // Wraps the channel's memory without copying it, hence the const_cast; the matrix is valid
        // only as long as the channel.
        const cv::Mat input(1, taken, CV_32FC2, const_cast<std::complex<float>*>(channel.data()));
        cv::Mat resampled;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const std::int32_t status = resampler.resample(resampled, input, 0.0, nan, nan);
        if (status != 0) {
            logger_->error("Failed to resample to audio device rate: {}", status);
            set_state(kFailed);
            return;
        }
        const std::size_t frames = static_cast<std::size_t>(resampled.cols);
        // The first channel fixes the buffer's size. A second one that resamples longer is cut,
        // and a shorter one leaves zeros behind it.
        if (i == 0) samples.assign(2 * frames, 0.0f);
        const std::size_t usable = std::min(frames, samples.size() / 2);
        const auto* values = resampled.ptr<std::complex<float>>(0);
        for (std::size_t j = 0; j < usable; ++j) {
            // The resampled signal lies around 0 Hz, and this rotation moves it up by the centre.
            // An audible range of 300 to 3,300 Hz has centre 1,800, so a component at -1,500 Hz is
            // heard at 300 Hz.
            const double phase = 2.0 * std::numbers::pi * centre * static_cast<double>(j) / kDeviceRate;
            const std::complex<double> oscillator(std::cos(phase), std::sin(phase));
            const std::complex<double> shifted = std::complex<double>(values[j]) * oscillator;
            // Frames are interleaved: frame 3 of the second channel goes to index 7. The real part
            // is what a loudspeaker can play.
            samples[2 * j + i] = static_cast<float>(shifted.real());
        }
    }
    // One scale for both channels keeps their loudness relative to each other.
    normalise(samples);

    // The swap and the cursor's return to frame 0 happen between two device callbacks.
    if (device_) {
        device_->replace_samples(std::move(samples));
    } else {
        source_->replace_samples(std::move(samples));
    }

    std::uint64_t length = 0;
    if (source_->get_length(&length) != AudioResult::success) {
        logger_->warn("Failed to get audio length");
        set_state(kFailed);
        return;
    }
    length_ = length;
    if (length == 0) {
        logger_->warn("0 audio length");
        set_state(kFailed);
        return;
    }
    {
        // Shows the whole new region. The power limits are left alone, so a range already in use
        // carries over to the new samples until reset_power_range is called.
        std::lock_guard lock(display_->mutex);
        display_->bounds.time_min = extracted.time_min;
        display_->bounds.time_max = extracted.time_max;
        display_->bounds.freq_min = extracted.freq_min;
        display_->bounds.freq_max = extracted.freq_max;
        extent_ = display_->bounds;
        end_frame_ = frame_at(display_->bounds.time_max, extent_, length);
    }
    // Must follow the new bounds and length_, from which the start frame is computed. kReady comes
    // last, so play() cannot start before the cursor is placed.
    seek_audio_cursor();
    set_state(kReady);
    logger_->debug("complete");
}

// Places the cursor at the start of the shown time range, not of the whole audio. After zooming
// in, playback thus begins at the left edge of what is shown.
void AudioSink::seek_audio_cursor() {
    std::uint64_t frame = 0;
    {
        std::lock_guard lock(display_->mutex);
        frame = frame_at(display_->bounds.time_min, extent_, length_);
    }
    if (source_->seek(frame) != AudioResult::success) {
        logger_->error("Failed to seek_audio_cursor: {}", fmt::format("frame {} is beyond the end", frame));
    }
}

// Sets the flags under both locks that the worker holds when it tests them, and notifies after
// they are released so that the woken thread can take them.
void AudioSink::request_recalc() {
    {
        std::lock_guard lock(display_mutex_);
        std::lock_guard area_lock(display_->mutex);
        display_->recalculate = true;
        display_->redraw = true;
        display_->recolour = true;
    }
    display_signal_.notify_all();
}

// Number and table change under one lock, so no reader sees a new number with an old table. The
// value is not checked here; both callers in this class pass 0 to 21.
void AudioSink::set_colormap(std::int32_t colormap) {
    std::lock_guard lock(colour_mutex_);
    colormap_ = colormap;
    colour_table_ = make_colormap_lut(colormap);
}

// Sets everything that a settings file can set. reload_config relies on this to overwrite values
// taken from a file that failed halfway.
void AudioSink::apply_portal_settings() {
    const auto config = current_config();
    const auto& portal = config->client.portal;
    {
        std::lock_guard lock(display_->mutex);
        display_->time_direction = portal.time_direction;
    }
    {
        std::lock_guard lock(range_mutex_);
        audible_min_ = static_cast<double>(portal.audible_range.min);
        audible_max_ = static_cast<double>(portal.audible_range.max);
    }
    std::int32_t colormap = portal.colormap;
    if (!valid_colormap(colormap)) {
        logger_->warn("Invalid colormap: {}. Must be in [0, 21]. Using 21=DEEPGREEN", colormap);
        colormap = kDefaultColormap;
    }
    // set_colormap takes colour_mutex_ itself, so it is called before this method takes that lock.
    set_colormap(colormap);
    std::lock_guard lock(colour_mutex_);
    cursor_colour_ = cv::Scalar(255.0, 255.0, 255.0, 255.0);
    cursor_line_width_ = 1;
}

// Loads the font outside the lock, as that may be slow, and swaps the pointer in afterwards. On
// failure a null pointer replaces the old geometry.
void AudioSink::reload_axis_geometry() {
    const auto config = current_config();
    const std::filesystem::path font_path = std::filesystem::path(config->share_path) / config->imgui.font;
    logger_->debug("reload_config: font_path: {}", font_path.string());
    std::shared_ptr<TickDimens> geometry;
    try {
        geometry = std::make_shared<TickDimens>(font_path.string(), cv::Scalar(255, 255, 255, 255),
                                                static_cast<std::int32_t>(config->imgui.font_size), 10, 2, 5, 1, 5, -1,
                                                8);
    } catch (const std::exception& error) {
        // The other settings still load; the pictures go without axes.
        logger_->error("Failed to load the axis font {}: {}", font_path.string(), error.what());
    }
    std::lock_guard lock(images_mutex_);
    axis_geometry_ = std::move(geometry);
}

// Returns shared ownership, so a caller may go on using its geometry while a reload puts another
// in place.
std::shared_ptr<const TickDimens> AudioSink::axis_geometry() const {
    std::lock_guard lock(images_mutex_);
    return axis_geometry_;
}

// Takes the sink's settings from its own file, or from the portal's configuration when the file is
// missing, cannot be queried or cannot be read in full. The axis geometry is reloaded in all
// cases.
void AudioSink::reload_config(const std::string& path) {
    settings_path_ = path;
    reload_axis_geometry();
    std::error_code error;
    const bool regular = std::filesystem::is_regular_file(path, error);
    // Some implementations report a missing file as an error; that case is normal and goes on to
    // the branch below.
    if (error && error != std::errc::no_such_file_or_directory) {
        logger_->warn("Failed to reload config: cannot query {}: {}", path, error.message());
        apply_portal_settings();
        return;
    }
    if (!regular) {
        logger_->info("Audio sink config file not found: {}", path);
        apply_portal_settings();
        return;
    }
    try {
        const YAML::Node root = YAML::LoadFile(path);
        // A missing or unreadable number throws here, before the lock, so a new minimum is never
        // stored beside an old maximum.
        const double min = root["audible_range"]["min"].as<double>();
        const double max = root["audible_range"]["max"].as<double>();
        {
            std::lock_guard lock(range_mutex_);
            audible_min_ = min;
            audible_max_ = max;
        }
        const auto direction = root["direction"].as<std::int32_t>();
        {
            std::lock_guard lock(display_->mutex);
            display_->time_direction = direction;
        }
        // Checked by hand because the conversion below has a default text and would not throw for
        // a missing key.
        if (!root["cursor_color"]) throw YAML::Exception(YAML::Mark::null_mark(), "key not found: cursor_color");
        // A null value reads as the text "null", which is no colour text: opaque black.
        const cv::Scalar colour = parse_hex_color(root["cursor_color"].as<std::string>("null"));
        const auto line_width = root["cursor_linewidth"].as<std::int32_t>();
        {
            std::lock_guard lock(colour_mutex_);
            cursor_colour_ = colour;
            cursor_line_width_ = line_width;
        }
        // The colormap of the file when it names one, else the application's.
        std::int32_t colormap = current_config()->client.portal.colormap;
        if (const YAML::Node stored = root["colormap"]; stored && stored.IsScalar()) {
            // Text that is no number becomes -1, which fails the range test, so the application's
            // colormap stays in force.
            const auto value = stored.as<std::int32_t>(-1);
            if (valid_colormap(value)) colormap = value;
        }
        if (!valid_colormap(colormap)) colormap = kDefaultColormap;
        set_colormap(colormap);
    } catch (const YAML::Exception& failure) {
        logger_->warn("Failed to reload config: {}", failure.what());
        // Values read before the failure are already stored; this call replaces them all, so file
        // and defaults are never mixed.
        apply_portal_settings();
    }
}

// Writes the keys that reload_config reads, under the same names. cursor_color and the others are
// required there: leaving one out would make the next reload discard the whole file.
void AudioSink::save_config(const std::string& path) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    {
        std::lock_guard lock(range_mutex_);
        out << YAML::Key << "audible_range" << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "min" << YAML::Value << audible_min_;
        out << YAML::Key << "max" << YAML::Value << audible_max_;
        out << YAML::EndMap;
    }
    out << YAML::Key << "direction" << YAML::Value << time_direction();
    {
        std::lock_guard lock(colour_mutex_);
        out << YAML::Key << "colormap" << YAML::Value << colormap_;
        out << YAML::Key << "cursor_color" << YAML::Value << format_hex_color(cursor_colour_);
        out << YAML::Key << "cursor_linewidth" << YAML::Value << cursor_line_width_;
    }
    out << YAML::EndMap;
    if (const auto result = write_text_atomically(path, std::string(out.c_str()) + "\n"); !result.ok())
        logger_->error("Failed to write audio sink settings {}: {}", path, result.message());
}

// Does nothing without a device or before consume_audio has finished. Seeking comes before play,
// so each start is from the shown start time; there is no resuming from where it stopped.
void AudioSink::play() {
    if (!ready_ || state() != kReady) return;
    seek_audio_cursor();
    device_->play();
    playing_ = true;
}

void AudioSink::stop() {
    // The device is paused before the cursor moves, so it does not play on from the new position.
    if (device_) device_->pause();
    seek_audio_cursor();
    playing_ = false;
}

// Sets only the recalculate flag, as the worker adds redraw and recolour itself. The size lock is
// released before the display locks are taken, so these never nest.
void AudioSink::set_content_size(float width, float height, float spacing) {
    {
        std::lock_guard lock(size_mutex_);
        content_width_ = width;
        content_height_ = height;
        spacing_ = spacing;
    }
    {
        std::lock_guard lock(display_mutex_);
        std::lock_guard area_lock(display_->mutex);
        display_->recalculate = true;
    }
    display_signal_.notify_all();
}

// Takes effect at the next recalculation; it requests none itself.
void AudioSink::set_fft_order(int order) { fft_order_ = std::clamp(order, 4, 16); }

void AudioSink::set_stokes_index(std::int64_t index) {
    std::lock_guard lock(stokes_mutex_);
    // An index outside the list is ignored and the earlier choice kept, so index and name always
    // match.
    if (index < 0 || index >= static_cast<std::int64_t>(stokes_names.size())) return;
    stokes_index_ = index;
    stokes_name_ = stokes_names[static_cast<std::size_t>(index)];
}

void AudioSink::reset_power_range() {
    std::lock_guard lock(display_mutex_);
    std::lock_guard area_lock(display_->mutex);
    // Turns the range upside down as a sign that it is unset: a maximum of -20 gives a minimum of
    // -19. compute_display then sees that minimum is not below maximum and fits the range to the
    // data.
    display_->bounds.power_min = display_->bounds.power_max + 1.0;
}

std::uint64_t AudioSink::cursor() const {
    std::uint64_t cursor = 0;
    source_->get_cursor(&cursor);
    return cursor;
}

std::pair<double, double> AudioSink::audible_range() const {
    std::lock_guard lock(range_mutex_);
    return {audible_min_, audible_max_};
}

PortalBounds AudioSink::display_bounds() const {
    std::lock_guard lock(display_->mutex);
    return display_->bounds;
}

PortalBounds AudioSink::extent() const {
    std::lock_guard lock(display_->mutex);
    return extent_;
}

std::int32_t AudioSink::time_direction() const {
    std::lock_guard lock(display_->mutex);
    return display_->time_direction;
}

std::int32_t AudioSink::colormap() const {
    std::lock_guard lock(colour_mutex_);
    return colormap_;
}

cv::Scalar AudioSink::cursor_colour() const {
    std::lock_guard lock(colour_mutex_);
    return cursor_colour_;
}

std::int32_t AudioSink::cursor_line_width() const {
    std::lock_guard lock(colour_mutex_);
    return cursor_line_width_;
}

bool AudioSink::display_has_data() const {
    std::lock_guard lock(display_->mutex);
    return display_->has_data;
}

bool AudioSink::recalculating() const {
    std::lock_guard lock(display_mutex_);
    std::lock_guard area_lock(display_->mutex);
    return display_->recalculate;
}

std::int64_t AudioSink::stokes_index() const {
    std::lock_guard lock(stokes_mutex_);
    return stokes_index_;
}

std::string AudioSink::stokes_name() const {
    std::lock_guard lock(stokes_mutex_);
    return stokes_name_;
}

cv::Mat AudioSink::spectrogram_image() const {
    std::lock_guard lock(images_mutex_);
    // Copying a cv::Mat shares its pixels; the clone gives the caller a picture that the worker
    // cannot draw over.
    return spectrogram_image_.clone();
}

cv::Mat AudioSink::psd_image() const {
    std::lock_guard lock(images_mutex_);
    return images_.psd_output.clone();
}

cv::Size AudioSink::spectrogram_size() const {
    std::lock_guard lock(size_mutex_);
    return spectrogram_size_;
}

cv::Size AudioSink::psd_size() const {
    std::lock_guard lock(size_mutex_);
    return psd_size_;
}

std::vector<float> AudioSink::samples() const {
    // For a paused device only: reads from frame 0 and puts the cursor back.
    const std::uint64_t frames = source_->frame_count();
    std::vector<float> out(frames * StereoAudioSource::kChannels);
    const std::uint64_t cursor = this->cursor();
    source_->seek(0);
    std::uint64_t read = 0;
    source_->read(out.data(), frames, &read);
    source_->seek(cursor);
    // Drops the part that could not be filled when fewer frames were read than asked for.
    out.resize(read * StereoAudioSource::kChannels);
    return out;
}

// Ends a request that gives no picture. Without clearing recalculate, the worker would start the
// same calculation again at once, without waiting.
void AudioSink::finish_without_data() {
    std::lock_guard lock(display_mutex_);
    std::lock_guard area_lock(display_->mutex);
    display_->has_data = false;
    display_->recalculate = false;
    display_->redraw = false;
    display_->recolour = false;
}

// Waits for a request, takes what it needs under the locks, and computes with these two locks
// released, so requests and new audio are not held up by a calculation.
void AudioSink::recalc_vis_worker() {
    while (true) {
        if (stop_requested_) {
            logger_->debug("recalc_vis_worker exiting");
            return;
        }
        std::shared_ptr<const std::vector<IQSamples>> channels;
        {
            std::unique_lock lock(display_mutex_);
            auto requested = [this] {
                std::lock_guard area_lock(display_->mutex);
                return display_->recalculate;
            };
            while (!requested()) {
                // The wait is limited to 100 ms because the destructor sets the stop flag without
                // this lock, so its notification can be missed; the flag is then seen at the next
                // timeout.
                display_signal_.wait_for(lock, std::chrono::milliseconds(100));
                if (stop_requested_) {
                    logger_->debug("exiting");
                    return;
                }
            }
            // Shared ownership keeps these channels alive if consume_audio replaces them during
            // the calculation.
            channels = channels_;
            std::lock_guard area_lock(display_->mutex);
            display_->redraw = true;
            display_->recolour = true;
            display_->has_data = false;
        }
        std::int64_t stokes = 0;
        {
            std::lock_guard lock(stokes_mutex_);
            // The other Stokes choices need two channels. The stored index and name change as
            // well, so what the getters report agrees with what is drawn.
            if (channels->size() != 2) {
                logger_->debug("Unexpected number of channels. Switching to Stokes I");
                stokes_index_ = 0;
                stokes_name_ = stokes_names[0];
            }
            stokes = stokes_index_;
        }
        try {
            compute_display(*channels, fft_order_, stokes);
        } catch (const std::exception& error) {
            // A failed picture must not end the program; the next request tries again.
            logger_->error("Failed to compute the audio display: {}", error.what());
            finish_without_data();
        }
    }
}

// Computes power, then sizes, then pictures, and returns early when there is nothing to draw. Runs
// on the worker thread with none of the sink's locks held on entry.
void AudioSink::compute_display(const std::vector<IQSamples>& channels, int fft_order, std::int64_t stokes_index) {
    cv::Mat power;
    if (!stokes_power(channels, fft_order, stokes_index, power)) {
        logger_->debug("NOT enough samples. Use smaller FFT size");
        finish_without_data();
        return;
    }
    double low = 0.0;
    double high = 0.0;
    cv::minMaxLoc(power, &low, &high);

    PortalBounds shown;
    PortalBounds extent;
    std::int32_t direction = 0;
    {
        std::lock_guard lock(display_->mutex);
        extent_.power_min = low;
        extent_.power_max = high;
        // A valid range is kept, so colours stay comparable between calculations; only an unset or
        // inverted one is fitted to the new data.
        if (!(display_->bounds.power_min < display_->bounds.power_max)) {
            display_->bounds.power_min = low;
            display_->bounds.power_max = high;
        }
        shown = display_->bounds;
        extent = extent_;
        direction = display_->time_direction;
    }

    AudioViewSizes sizes;
    {
        // Both sizes are stored even when they turn out too small to draw, so the getters report
        // the latest layout.
        std::lock_guard lock(size_mutex_);
        sizes = audio_view_sizes(content_width_, content_height_, spacing_, direction);
        spectrogram_size_ = sizes.spectrogram;
        psd_size_ = sizes.psd;
    }

    // Sizes below 3 pixels (a window not laid out yet gives negative ones) and a region
    // without width leave nothing to draw.
    const bool too_small = sizes.spectrogram.width < 3 || sizes.spectrogram.height < 3 || sizes.psd.width < 3 ||
                           sizes.psd.height < 3;
    if (too_small || extent.time_max == extent.time_min || extent.freq_max == extent.freq_min) {
        logger_->debug("area too small, skip display calculation");
        finish_without_data();
        return;
    }
    // Held to the end of the method, so readers get either the previous pictures or the finished
    // new ones.
    std::lock_guard images_lock(images_mutex_);
    {
        std::lock_guard lock(display_->mutex);
        display_->clear_image(sizes.spectrogram);
        display_->prepare_gradient(sizes.psd);
    }

    cv::Mat kernel;
    cv::Mat transform;
    // The transform maps the power matrix, which covers the full extent, onto a picture of the
    // shown region; zooming changes the transform, not the matrix.
    calc_affine_warp({extent.time_min, extent.time_max}, {extent.freq_min, extent.freq_max}, power.size(),
                     {shown.time_min, shown.time_max}, {shown.freq_min, shown.freq_max}, sizes.spectrogram, direction,
                     kernel, transform);
    cv::Mat dilated;
    // Dilation spreads each local maximum over the kernel. The warp below picks single cells, so a
    // narrow peak could otherwise fall between two pixels. The largest double is OpenCV's default
    // border value, which keeps the outside from winning the maximum.
    cv::dilate(power, dilated, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
               cv::Scalar::all(std::numeric_limits<double>::max()));
    {
        std::lock_guard lock(display_->mutex);
        // Nearest-neighbour keeps measured power values rather than blending them. Pixels outside
        // the data become 0.
        cv::warpAffine(dilated, display_->spectrum, transform, sizes.spectrogram, cv::INTER_NEAREST,
                       cv::BORDER_CONSTANT, cv::Scalar(0));
        display_->mask = cv::Mat(display_->spectrum.size(), CV_8UC1, cv::Scalar(255));
    }
    cv::Mat table;
    {
        std::lock_guard lock(colour_mutex_);
        // Shares the table's memory. set_colormap assigns a new table instead of writing into the
        // old one, so this one stays unchanged while in use.
        table = colour_table_;
    }
    render_display_area(display_, table, images_);
    draw_view();

    std::lock_guard lock(display_mutex_);
    std::lock_guard area_lock(display_->mutex);
    // Set only after both pictures are finished; until then display_has_data() answers false.
    display_->has_data = true;
    display_->recalculate = false;
    display_->redraw = false;
    display_->recolour = false;
}

// Redraws the cursor and the power plot from the stored spectrum, without the cost of a
// recalculation.
void AudioSink::draw_view_now() {
    std::lock_guard lock(images_mutex_);
    draw_view();
}

// The caller must hold images_mutex_, since images_ and spectrogram_image_ are written here. The
// other state is copied out under short locks first.
void AudioSink::draw_view() {
    PortalBounds shown;
    PortalBounds extent;
    std::int32_t direction = 0;
    cv::Mat spectrum;
    cv::Mat gradient;
    {
        std::lock_guard lock(display_->mutex);
        shown = display_->bounds;
        extent = extent_;
        direction = display_->time_direction;
        spectrum = display_->spectrum;
        gradient = display_->gradient;
    }
    // Where the playback cursor lies within the shown time range; the power slice and the cursor
    // line both use it, so they always agree.
    const double fraction = cursor_fraction(extent, shown, cursor(), length_);
    cv::Mat table;
    cv::Scalar colour;
    int line_width = 1;
    {
        std::lock_guard lock(colour_mutex_);
        table = colour_table_;
        colour = cursor_colour_;
        line_width = cursor_line_width_;
    }

    // compute_psd gets its view through images_, so bounds and direction are stored before the
    // call.
    images_.bounds = shown;
    images_.time_direction = direction;
    compute_psd(spectrum, images_, kPsdSliceAtFraction, fraction);
    draw_psd_plot(gradient, images_);
    // applyColorMap throws on empty input, so without levels or a table the last power picture
    // stays.
    if (!images_.psd_levels.empty() && !table.empty()) {
        cv::applyColorMap(images_.psd_levels, images_.psd_colours, table);
        images_.finish_psd_image();
        images_.psd_output = images_.psd_picture;
    }

    // The line is drawn on a copy. images_.spectrogram_output stays without a cursor, so the next
    // redraw leaves no trail of old lines.
    spectrogram_image_ = images_.spectrogram_output.clone();
    if (spectrogram_image_.empty()) return;
    // The pictures are RGBA, the colour is kept blue, green, red, alpha.
    const cv::Scalar rgba(colour[2], colour[1], colour[0], colour[3]);
    const auto [from, to] = cursor_line(spectrogram_image_.size(), fraction, direction);
    // The width can come from a settings file, where 0 or a negative number is possible; cv::line
    // would throw for it.
    cv::line(spectrogram_image_, from, to, rgba, std::clamp(line_width, 1, kMaxLineWidth), cv::LINE_AA);
}

}  // namespace telmora
