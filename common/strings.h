#pragma once
// Every fixed text of both programs' user interface in the configured language,
// and the catalogue of labels with which a user classifies a tag.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace telmora {

struct SecondaryLabel {
    std::string name;
    std::string description;
};

// A tag stores the position of its primary label in `Strings::tag_dialog.tag_labels`
// and the position of its secondary label in that entry's list: positions are
// identifiers and must never be reordered.
struct PrimaryLabel {
    std::string name;
    std::string description;
    std::vector<SecondaryLabel> secondary_labels;
};

struct Strings {
    std::string explorer_title;
    std::string engine_title;
    std::string collections;
    std::string tags;
    std::string portal;
    std::string plus;
    std::string how_to_use;
    std::string about;
    std::string about_text;
    std::string configuration;
    std::string language;
    std::string log_level;
    std::string enable_viewports;
    std::string enable_dark_mode;
    std::string font_size;
    std::string colormap;
    std::string spectrogram_direction;
    std::string min_audible_freq;
    std::string max_audible_freq;
    std::string test;
    std::string stop;
    std::string lets_get_started;
    std::string local_backends;
    std::string http_backends;
    std::string available;
    std::string missing;
    std::string enabled;
    std::string disabled;
    std::string memory_limit_method;
    std::string memory_limit;
    std::string min_disk_space;
    std::string enable_raw_processing;

    struct Buttons {
        std::string add;
        std::string cancel;
        std::string delete_text;
        std::string edit;
        std::string ok;
        std::string next;
        std::string save;
        std::string save_as;
    } buttons;

    struct Eula {
        std::string accept;
        std::string decline;
        std::string eula_title;
        std::string eula_prompt;
    } eula;

    struct BackendDialog {
        std::string add_backend;
        std::string add_new_backend;
        std::string backend_login;
    } backend_dialog;

    struct TagDialog {
        std::string create_tag;
        std::string primary_label;
        std::string secondary_label;
        std::vector<PrimaryLabel> tag_labels;
    } tag_dialog;

    std::string listen_to_audio;

    // printf formats with one double each, except center_time_format (strftime, UTC).
    struct SignalInfo {
        std::string bandwidth_format;
        std::string center_freq_format;
        std::string duration_format;
        std::string center_time_format;
        std::string min_power_format;
        std::string max_power_format;
    } signal_info;
};

// A fresh English table on every call.
std::shared_ptr<Strings> make_english_strings();

// The table for a configured language. English is the only language, so every
// value yields the English table.
std::shared_ptr<Strings> make_strings(std::int32_t language);

}  // namespace telmora
