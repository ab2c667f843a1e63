#pragma once
// One colour per primary tag label, shared by the tag box layer and the candidate-tag
// layers. Keys run from -1 to K-2 for a catalogue of K labels: key k belongs to label k
// and key -1 to the last label. Edit colours are red, green, blue in 0..1 (what the
// settings file holds); draw colours are those times 255 with a fourth component 0,
// in the overlay canvas's channel order.

#include <cstdint>
#include <map>
#include <string>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

namespace telmora {

class LabelColours {
public:
    // The key a tag's primary label is drawn under: the id itself for 0..K-2, -1 for
    // every other id (the last label, unset ids and ids outside the catalogue).
    static std::int64_t key_for(std::int64_t primary_id, std::int64_t label_count);

    void clear();
    // Rainbow colours spread over the labels.
    void set_defaults(std::int64_t label_count);
    // Reads a settings file's "colors" list into the edit colours, in file order.
    // Throws std::runtime_error "Invalid color" (after a debug line naming the id) for a
    // value outside 0..1, and the YAML library's errors for missing keys or wrong types.
    void read_colors(const YAML::Node& colors, spdlog::logger& logger);
    // Draw colours for every key -1..K-2 from the edit colours (missing ones become zeros).
    void fill_draw_colours(std::int64_t label_count);
    // The draw colour for a tag's primary label; a key without colour gets zeros.
    cv::Scalar draw_colour(std::int64_t primary_id, std::int64_t label_count);
    // After an edit of the colour under `key`.
    void update_draw_colour(std::int64_t key);

    // Fills the tables from the tag box layer's file "com.telmora.tag_bbox.yaml" in the
    // folder of `settings_path`, or with the defaults when it is missing or unusable.
    // With `line_width`, the file's linewidth is required and read into it (defaults: 2).
    void load_from_tag_bbox_file(const std::string& settings_path, std::int64_t label_count, spdlog::logger& logger,
                                 int* line_width);

    std::map<std::int64_t, cv::Vec4f> edit;
    std::map<std::int64_t, cv::Scalar> draw;
};

}  // namespace telmora
