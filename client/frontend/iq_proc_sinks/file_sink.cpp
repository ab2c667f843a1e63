/*
 * Takes the channels of a processor, settles a file name and writes them as one cf32 file or a
 * SigMF pair, and keeps the settings that steer this in a YAML file. consume_file copies the
 * settings once, picks the stem, checks the channels and hands over to write_cf32 or write_sigmf;
 * the outcome lands in output_state_, which show_output reads. The window, the loader and the
 * setters change the same fields under settings_mutex_. Methods ending in _locked expect that
 * mutex to be held, while settings() and save_config take it themselves and must be called without
 * it.
 */
#include "client/frontend/iq_proc_sinks/file_sink.h"

#include <algorithm>
#include <bit>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <yaml-cpp/yaml.h>

#include "client/frontend/iq_proc_sinks/file_sink_naming.h"
#include "client/frontend/iq_proc_sinks/interleaved_samples.h"
#include "client/frontend/iq_proc_sinks/sigmf_metadata.h"
#include "common/gui/imgui_utils.h"
#include "common/gui/wrapped_text.h"
#include "common/logging.h"
#include "common/storage/atomic_file.h"

namespace telmora {

namespace {

// The values match the positions of "big" (0) and "little" (1) in filesink_endian_options, so an
// explicit choice's index doubles as its byte order. Reordering that array would break this.
constexpr int kHostByteOrder = std::endian::native == std::endian::little ? 1 : 0;
constexpr int kSystemEndianIndex = 2;
// The check in consume_file refuses this count itself, so 255 channels are the most that pass.
constexpr std::size_t kMaxChannels = 256;
constexpr std::size_t kMaxFileNameBytes = 255;
constexpr std::size_t kTakenNameRoom = 6;  // "_" and up to five digits

// Copies at most N - 1 bytes and ends them with a zero, so the buffer stays a valid C string for
// ImGui and for snapshot_locked. Longer text is cut without notice: file_name_ has 255 bytes and
// keeps 254.
template <std::size_t N>
void copy_text(std::array<char, N>& buffer, const std::string& text) {
    const std::size_t length = std::min(text.size(), N - 1);
    std::copy_n(text.data(), length, buffer.data());
    buffer[length] = '\0';
}

// The match is exact and case-sensitive; -1 means no such option, and callers must test for it
// before using the result as an index.
template <std::size_t N>
int option_index(const std::array<const char*, N>& options, const std::string& text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (text == options[i]) return static_cast<int>(i);
    }
    return -1;
}

// The text of a scalar key; anything else fails the whole load.
std::string scalar_text(const YAML::Node& node, const char* key) {
    const YAML::Node value = node[key];
    if (!value.IsDefined() || !value.IsScalar()) {
        // reload_config catches this and goes back to the defaults, so one absent key discards the
        // values read before it.
        throw std::runtime_error(fmt::format("key {} is missing or not text", key));
    }
    return value.as<std::string>();
}

// Draws a combo over the options; true when an entry was chosen in this frame.
template <std::size_t N, typename Tooltip>
bool option_combo(const char* label, const std::array<const char*, N>& options, int& index, std::string& text,
                  Tooltip tooltip) {
    // Index and text are written together, so the highlighted row and the closed combo's preview
    // agree. Picking the entry that is already selected also counts as chosen.
    bool chosen = false;
    if (ImGui::BeginCombo(label, text.c_str())) {
        for (std::size_t i = 0; i < N; ++i) {
            const bool selected = static_cast<int>(i) == index;
            if (ImGui::Selectable(options[i], selected)) {
                index = static_cast<int>(i);
                text = options[i];
                chosen = true;
            }
            // ImGui's hover test refers to the last item drawn, so it has to follow the Selectable
            // directly.
            if (ImGui::IsItemHovered()) tooltip(options[i]);
            if (selected) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    return chosen;
}

constexpr const char* kCf32Tooltip =
    "32-bit complex float values.\nMulti-channel data will be interleaved.\nExample python use:\n"
    " dat=numpy.fromfile(filename, dtype=np.complex64)\nTo get the n-th sample from channel chan:\n"
    " dat[n*nchans+chan]\nwhere both n and chan are 0-based indices.";
constexpr const char* kSigmfTooltip = "Produces .sigmf-data and .sigmf-meta files";
constexpr const char* kInterleavedTooltip =
    "Produces a single sigmf-data file with interleaved channels.\nFor use in python, consider "
    "https://github.com/sigmf/sigmf-python"
    "\nExample python use:\n import sigmf\n handle = sigmf.sigmffile.fromfile(filename)\n"
    " data = handle.read_samples()\nTo get the n-th sample from channel chan:\n data[n, chan]\n"
    "where both n and chan are 0-based indices.";
constexpr const char* kAutoTooltip =
    "The file name will be created with the following pattern.\n<OBJECT>_<DATETIME>.<extention>\nwhere\n"
    "  OBJECT is the name of the object you are looking at\n"
    "  DATETIME is the time the file is created in YYYYMMDD_HHMMSS format\n  extension is the file extension.";
constexpr const char* kCustomCf32Tooltip =
    "A fully custom filename, with extensions based on number of\nchannels, file type, and endianness.\n"
    "<custom portion>.<# channels>chan.<filetype>_<endianness>\nExisting files will be overwritten.\n";
constexpr const char* kCustomTooltip =
    "A fully custom filename, with extensions based on filetype\nExisting files will be overwritten.\n";

}  // namespace

FileSink::FileSink(std::shared_ptr<TelCollection> collection, std::filesystem::path share_path)
    : logger_(named_logger_or_silent("FileSink")), share_path_(std::move(share_path)), collection_(std::move(collection)) {
    // write_sigmf and the automatic naming dereference the collection and its metadata without a
    // further test, so the check belongs here.
    if (!collection_ || !collection_->metadata) throw std::invalid_argument("FileSink needs a collection record");
    filetype_ = filesink_filetype_options[0];
    pattern_ = filesink_pattern_options[0];
    // Starts on the host's explicit order, "little" on a little-endian machine, whereas
    // reset_to_defaults_locked selects "system". Both give the same byte_order_.
    set_endian_locked(kHostByteOrder);
    layout_ = filesink_layout_options[0];
    copy_text(output_dir_, share_path_.string());
}

FileSink::~FileSink() = default;

// Keeps the option index, its text and the resolved byte order in step; change the endianness only
// through here. The index must be 0 to 2. On a little-endian host, index 2 stores "system" with
// byte_order_ 1, so the writers never have to deal with "system".
void FileSink::set_endian_locked(int index) {
    endian_index_ = index;
    endian_ = filesink_endian_options[static_cast<std::size_t>(index)];
    byte_order_ = index == kSystemEndianIndex ? kHostByteOrder : index;
}

// The layout, the file name and settings_path_ keep their values, so a later save still goes to
// the same file.
void FileSink::reset_to_defaults_locked() {
    filetype_index_ = 0;
    filetype_ = filesink_filetype_options[0];
    pattern_index_ = 0;
    pattern_ = filesink_pattern_options[0];
    set_endian_locked(kSystemEndianIndex);
    copy_text(output_dir_, share_path_.string());
}

// The text buffers are copied up to their terminating zero into strings of the snapshot's own,
// which stay valid after the mutex is released.
FileSink::Settings FileSink::snapshot_locked() const {
    Settings s;
    s.filetype_index = filetype_index_;
    s.filetype = filetype_;
    s.pattern_index = pattern_index_;
    s.pattern = pattern_;
    s.endian_index = endian_index_;
    s.endian = endian_;
    s.byte_order = byte_order_;
    s.layout_index = layout_index_;
    s.layout = layout_;
    s.output_dir = output_dir_.data();
    s.file_name = file_name_.data();
    s.settings_path = settings_path_;
    return s;
}

FileSink::Settings FileSink::settings() const {
    std::lock_guard lock(settings_mutex_);
    return snapshot_locked();
}

void FileSink::set_output_dir(const std::string& dir) {
    std::lock_guard lock(settings_mutex_);
    copy_text(output_dir_, dir);
}

void FileSink::set_custom_file_name(const std::string& name) {
    std::lock_guard lock(settings_mutex_);
    copy_text(file_name_, name);
    dirty = true;
}

// Unknown text is refused before anything changes, so pattern_index_ and pattern_ keep naming the
// same option.
bool FileSink::set_pattern(const std::string& pattern) {
    const int index = option_index(filesink_pattern_options, pattern);
    if (index < 0) return false;
    std::lock_guard lock(settings_mutex_);
    pattern_index_ = index;
    pattern_ = pattern;
    dirty = true;
    return true;
}

// Works on a snapshot, so it needs no lock and gives the same folder throughout one consume even
// if the window changes the buffer meanwhile.
std::filesystem::path FileSink::output_folder(const Settings& settings) const {
    return resolve_output_dir(settings.output_dir, share_path_);
}

void FileSink::consume_file(const IQChannels& output, const PortalBounds& region, const std::string& proc_id) {
    // Set before any check, so the output view leaves the previous result at once. Each return
    // below must replace it, or the view would go on showing progress.
    output_state_ = kInProgress;
    const Settings s = settings();
    const std::filesystem::path dir = output_folder(s);
    const std::size_t n_channels = output.channels.size();
    const bool big_endian = s.byte_order == 0;
    // These suffixes serve the length limit and the search for a free name, so they must equal
    // those the two writers build. Two little-endian channels give ".2chan.cf32_le".
    const std::vector<std::string> suffixes =
        s.filetype == "cf32" ? std::vector<std::string>{fmt::format(".{}chan.cf32_{}", n_channels, big_endian ? "be" : "le")}
                             : std::vector<std::string>{".sigmf-data", ".sigmf-meta"};

    std::string stem;
    if (s.pattern == "custom") {
        // The window only displays its verdict and set_custom_file_name stores any text, so the
        // name has to be validated again before it is used.
        if (validate_file_stem(s.file_name, dir) != "Valid") {
            logger_->debug("Invalid custom output_stem");
            output_state_ = kFailed;
            return;
        }
        stem = s.file_name;
    } else if (s.pattern == "auto") {
        // A long object name is cut so that the name, a "_N" for a taken one and the
        // longest suffix still fit a file name.
        std::size_t longest_suffix = 0;
        for (const auto& suffix : suffixes) longest_suffix = std::max(longest_suffix, suffix.size());
        // For SigMF the longest suffix, ".sigmf-data", has 11 bytes, which leaves 255 - 11 - 6 =
        // 238 for the stem. For ".2chan.cf32_le" with 14 bytes it is 235.
        const std::string wanted = auto_file_stem(collection_->metadata->description, std::time(nullptr),
                                                  kMaxFileNameBytes - longest_suffix - kTakenNameRoom);
        const auto free_stem = first_free_stem(dir, wanted, suffixes);
        if (!free_stem) {
            logger_->error("No free output file name for {} in {}", wanted, dir.string());
            output_state_ = kFailed;
            return;
        }
        stem = *free_stem;
        // The name goes back into the shared buffer so that show_output can display it. The lock
        // ends with this branch and is not held during the file writing below.
        std::lock_guard lock(settings_mutex_);
        copy_text(file_name_, stem);
    } else {
        logger_->error("Developer error: invalid pattern in ingest()");
        output_state_ = kFailed;
        return;
    }

    if (n_channels == 0) {
        logger_->debug("No channels");
        output_state_ = kFailed;
        return;
    }
    if (n_channels >= kMaxChannels) {
        logger_->debug("Too many channels for OpenCV");
        output_state_ = kFailed;
        return;
    }
    // Interleaving puts the n-th samples of the channels side by side, which needs equal lengths.
    for (const auto& channel : output.channels) {
        if (channel.size() != output.channels[0].size()) {
            logger_->debug("nsamps is not consistent");
            output_state_ = kFailed;
            return;
        }
    }

    // Stays false for an unknown file type, so that case ends in kFailed like a failed write.
    bool written = false;
    if (s.filetype == "sigmf") {
        written = write_sigmf(output, region, proc_id, s, dir, stem);
    } else if (s.filetype == "cf32") {
        written = write_cf32(output, s, dir, stem);
    } else {
        logger_->error("Developer error: filetype not supported");
    }
    if (written) {
        logger_->debug("Successful ingest");
        output_state_ = kComplete;
    } else {
        logger_->error("Error occurred during generate");
        output_state_ = kFailed;
    }
}

// Writes one file with the channels interleaved: with two channels, sample 3 of channel 1 is
// complex value 3 * 2 + 1 = 7. The channel count and byte order appear only in the file name, so
// the suffix is what tells a reader how to decode the data.
bool FileSink::write_cf32(const IQChannels& output, const Settings& settings, const std::filesystem::path& dir,
                          const std::string& stem) {
    const bool big_endian = settings.byte_order == 0;
    const auto suffix = fmt::format(".{}chan.cf32_{}", output.channels.size(), big_endian ? "be" : "le");
    // An empty result means no path could be formed from this folder and stem; nothing has been
    // written by then.
    const auto paths = output_paths(dir, stem, {suffix});
    if (!paths) {
        logger_->error("Unable to form an output file name from {} in {}", stem, dir.string());
        return false;
    }
    const auto bytes = interleave_channels(output.channels, big_endian);
    const auto& path = paths->front();
    const auto result = write_file_atomically(path.string(), bytes);
    if (!result.ok()) {
        logger_->error("Failed to write {}: {}", path.string(), result.message());
        return false;
    }
    logger_->debug("Wrote cf32 to {}", path.string());
    return true;
}

// Writes the samples first and the metadata second, and reports success only when both are in
// place. The metadata text and the interleaved bytes are both built before the first write.
bool FileSink::write_sigmf(const IQChannels& output, const PortalBounds& region, const std::string& proc_id,
                           const Settings& settings, const std::filesystem::path& dir, const std::string& stem) {
    const auto paths = output_paths(dir, stem, {".sigmf-data", ".sigmf-meta"});
    if (!paths) {
        logger_->error("Unable to form an output file name from {} in {}", stem, dir.string());
        return false;
    }
    SigmfRecordingInfo info;
    info.region = region;
    info.num_channels = output.channels.size();
    // The same flag goes into the metadata and into the interleaving below. If the two differed,
    // readers would decode the samples with the wrong byte order.
    info.big_endian = settings.byte_order == 0;
    info.proc_id = proc_id;
    const std::string meta = sigmf_metadata_json(info, *collection_->metadata);
    const auto bytes = interleave_channels(output.channels, info.big_endian);

    // The paths are used in the order of the suffixes passed to output_paths: data, then metadata.
    const auto& data_path = (*paths)[0];
    const auto& meta_path = (*paths)[1];
    const auto data_result = write_file_atomically(data_path.string(), bytes);
    if (!data_result.ok()) {
        logger_->error("Failed to write {}: {}", data_path.string(), data_result.message());
        return false;
    }
    const auto meta_result = write_file_atomically(
        meta_path.string(), std::span(reinterpret_cast<const std::uint8_t*>(meta.data()), meta.size()));
    if (!meta_result.ok()) {
        logger_->error("Failed to write {}: {}", meta_path.string(), meta_result.message());
        // A data file without its metadata is no recording.
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing, so the method still
        // returns false for the metadata error.
        std::filesystem::remove(data_path, ignored);
        return false;
    }
    logger_->debug("Wrote sigmf to {}", (dir / stem).string());
    return true;
}

// Handles two kinds of bad input differently. A known key with an unknown value logs a warning and
// keeps the option in force; an unreadable file or an absent key throws and resets to the
// defaults. With "endian" absent, for example, a file type of cf32 that was already read goes back
// to sigmf.
void FileSink::reload_config(const std::string& path) {
    std::lock_guard lock(settings_mutex_);
    // Stored before loading, so later saves go to this path even when the file can't be read.
    settings_path_ = path;
    try {
        const YAML::Node root = YAML::LoadFile(path);

        filetype_ = scalar_text(root, "filetype");
        if (const int i = option_index(filesink_filetype_options, filetype_); i >= 0) {
            filetype_index_ = i;
        } else {
            logger_->warn("Invalid filetype");
            // filetype_ already holds the rejected text, so it is restored from the index, which
            // still names the last valid option. Pattern and layout below do the same.
            filetype_ = filesink_filetype_options[static_cast<std::size_t>(filetype_index_)];
        }

        pattern_ = scalar_text(root, "pattern");
        if (const int i = option_index(filesink_pattern_options, pattern_); i >= 0) {
            pattern_index_ = i;
        } else {
            logger_->warn("Invalid pattern");
            pattern_ = filesink_pattern_options[static_cast<std::size_t>(pattern_index_)];
        }

        const YAML::Node sigmf_opts = root["sigmf_opts"];
        if (!sigmf_opts.IsDefined() || !sigmf_opts.IsMap()) throw std::runtime_error("key sigmf_opts is missing or not a map");
        layout_ = scalar_text(sigmf_opts, "layout");
        if (const int i = option_index(filesink_layout_options, layout_); i >= 0) {
            layout_index_ = i;
        } else {
            logger_->warn("Invalid sigmf_opts.layout");
            layout_ = filesink_layout_options[static_cast<std::size_t>(layout_index_)];
        }

        // Read into a local because endian_ may change only along with its index and byte order.
        const std::string endian = scalar_text(root, "endian");
        if (const int i = option_index(filesink_endian_options, endian); i >= 0) {
            set_endian_locked(i);
        } else {
            logger_->warn("Invalid endian");
            set_endian_locked(endian_index_);
        }

        copy_text(output_dir_, scalar_text(root, "output_dir"));
    } catch (const std::exception& e) {
        logger_->warn("Failed to reload config: {}", e.what());
        reset_to_defaults_locked();
    }
}

// Writes the keys reload_config requires, with the same names and nesting; leaving one out would
// make the next load fall back to the defaults. The custom file name isn't saved.
void FileSink::save_config(const std::string& path) {
    const Settings s = settings();
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "filetype" << YAML::Value << s.filetype;
    out << YAML::Key << "pattern" << YAML::Value << s.pattern;
    out << YAML::Key << "sigmf_opts" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "layout" << YAML::Value << s.layout;
    out << YAML::EndMap;
    out << YAML::Key << "endian" << YAML::Value << s.endian;
    out << YAML::Key << "output_dir" << YAML::Value << s.output_dir;
    out << YAML::EndMap;
    std::string text = out.c_str();
    text += "\n";
    const auto result =
        write_file_atomically(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!result.ok()) logger_->warn("Failed to save settings to {}: {}", path, result.message());
}

// Draws the settings with the mutex held, since the ImGui widgets edit the member buffers in
// place. A consume that wants its snapshot waits until the drawing is done. Changes that belong in
// the settings file set a flag, and the save follows after the lock is released.
void FileSink::show_settings() {
    bool changed = false;
    std::string settings_path;
    {
        std::lock_guard lock(settings_mutex_);
        const auto filetype_tooltip = [](const char* option) {
            gui::wrapped_tooltip(std::string(option) == "cf32" ? kCf32Tooltip : kSigmfTooltip);
        };
        if (option_combo("File Type##filesink", filesink_filetype_options, filetype_index_, filetype_,
                         filetype_tooltip)) {
            dirty = true;
            changed = true;
        }
        if (filetype_ == "sigmf") {
            if (option_combo("Data Layout##filesink_sigmf", filesink_layout_options, layout_index_, layout_,
                             [](const char*) { gui::wrapped_tooltip(kInterleavedTooltip); })) {
                dirty = true;
                changed = true;
            }
        }

        ImGui::InputText("Output Directory", output_dir_.data(), output_dir_.size());
        ImGui::SameLine();
        if (ImGui::Button("Browse")) picker_.open();
        picker_.display();
        if (picker_.has_selected()) {
            copy_text(output_dir_, picker_.selected().string());
            // Without this the same selection would be taken again, and the settings saved again,
            // on the next frame.
            picker_.clear_selected();
            dirty = true;
            changed = true;
        }

        const bool cf32 = filetype_ == "cf32";
        const auto pattern_tooltip = [cf32](const char* option) {
            if (std::string(option) == "auto") gui::wrapped_tooltip(kAutoTooltip);
            else gui::wrapped_tooltip(cf32 ? kCustomCf32Tooltip : kCustomTooltip);
        };
        if (option_combo("Filename Pattern##filesink", filesink_pattern_options, pattern_index_, pattern_,
                         pattern_tooltip)) {
            dirty = true;
            changed = true;
        }
        if (pattern_ == "custom") {
            // Marks the sink dirty but doesn't ask for a save, as the name is not part of the
            // settings file.
            if (ImGui::InputText("Custom Filename", file_name_.data(), file_name_.size())) dirty = true;
            // Checked against the live buffers on each frame, with the folder resolved as
            // output_folder does it, so the verdict follows the typing.
            const std::string verdict = validate_file_stem(file_name_.data(), resolve_output_dir(output_dir_.data(), share_path_));
            const ImVec4 colour = verdict == "Valid" ? ImVec4(0, 1, 0, 1) : ImVec4(1, 0, 0, 1);
            ImGui::TextColored(colour, "%s", verdict.c_str());
        }

        if (ImGui::CollapsingHeader("Advanced Options")) {
            // The combo works on copies because it knows nothing of byte_order_. Given the members
            // directly, it would change the index and text and leave the old byte order in use.
            int index = endian_index_;
            std::string text = endian_;
            if (option_combo("Endianness##filesink", filesink_endian_options, index, text, [](const char*) {})) {
                set_endian_locked(index);
                dirty = true;
                changed = true;
            }
        }
        // Copied while the lock is held, for use after the block.
        settings_path = settings_path_;
    }
    // save_config takes settings_mutex_ through settings(). The mutex is not recursive, so calling
    // it inside the block above would deadlock.
    if (changed) save_config(settings_path);
}

// The block limits the lock to the two copies, because save_config locks the mutex again.
void FileSink::choose_output_dir(const std::filesystem::path& dir) {
    std::string settings_path;
    {
        std::lock_guard lock(settings_mutex_);
        copy_text(output_dir_, dir.string());
        settings_path = settings_path_;
    }
    dirty = true;
    // Without a path there is nowhere to save. The folder still applies to later consumes, since
    // the buffer is already changed.
    if (settings_path.empty()) {
        logger_->warn("The output folder {} is used but not kept: no settings file was given", dir.string());
        return;
    }
    save_config(settings_path);
}

// Shows the resolved folder, so a relative setting appears under the share directory. The text
// comes from a snapshot taken before the picker is handled, so a new choice shows on the next
// frame.
void FileSink::show_output_folder() {
    const Settings s = settings();
    gui::wrapped_text("Output folder: " + output_folder(s).string());
    // Uses folder_picker_ and not the picker_ behind "Browse", so a selection made in one dialog
    // isn't picked up by the other.
    if (ImGui::Button("Choose folder##iq_output")) folder_picker_.open(output_folder(s));
    if (ImGui::IsItemHovered()) gui::wrapped_tooltip("Choose the folder the cf32 and SigMF files are written to.");
    folder_picker_.display();
    if (folder_picker_.has_selected()) {
        // No lock is held here, as choose_output_dir takes the mutex itself.
        choose_output_dir(folder_picker_.selected());
        folder_picker_.clear_selected();
    }
}

void FileSink::show_output() {
    const Settings s = settings();
    gui::wrapped_text("Saving to directory: " + s.output_dir);
    gui::wrapped_text("File name: " + s.file_name);
    // The state is atomic because consume_file sets it while this draws; it is loaded once, so one
    // frame shows one state. Before the first consume it is kNothingWritten, which draws no line.
    switch (output_state_.load()) {
        case kInProgress: ImGui::Text("In progress %c", imgui_utils::spinner()); break;
        case kComplete: ImGui::Text("Complete"); break;
        case kFailed: ImGui::TextColored(ImVec4(1, 0, 0, 1), "Error occurred"); break;
        default: break;
    }
}

}  // namespace telmora
