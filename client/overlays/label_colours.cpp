/*
 * Fills and looks up two parallel colour tables, edit in 0..1 and draw in 0..255. Loading empties
 * both, reads the file into edit, then derives draw from it; a failure on the way brings in the
 * defaults. Whoever changes edit must refresh draw through fill_draw_colours or
 * update_draw_colour, because draw_colour looks only at draw.
 */
#include "client/overlays/label_colours.h"
#include "client/overlays/line_width.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "common/yaml_file.h"

namespace telmora {

namespace {

cv::Scalar to_draw(const cv::Vec4f& c) { return cv::Scalar(c[0] * 255.0, c[1] * 255.0, c[2] * 255.0, 0.0); }

bool in_unit_range(float v) { return v >= 0.0f && v <= 1.0f; }

}  // namespace

std::int64_t LabelColours::key_for(std::int64_t primary_id, std::int64_t label_count) {
    // With 5 labels, ids 0 to 3 keep their own key; 4, 9 and -7 all give -1.
    if (primary_id >= 0 && primary_id <= label_count - 2) return primary_id;
    return -1;
}

void LabelColours::clear() {
    edit.clear();
    draw.clear();
}

void LabelColours::set_defaults(std::int64_t label_count) {
    if (label_count <= 0) return;
    cv::Mat grey(1, static_cast<int>(label_count), CV_8UC1);
    // With 4 labels the step is 63 and the greys are 0, 63, 126 and 189, for keys -1, 0, 1 and 2.
    const int step = 255 / static_cast<int>(label_count);
    for (int p = 0; p < grey.cols; ++p) grey.at<std::uint8_t>(0, p) = static_cast<std::uint8_t>(p * step);
    cv::Mat coloured;
    cv::applyColorMap(grey, coloured, cv::COLORMAP_RAINBOW);
    for (std::int64_t k = -1; k <= label_count - 2; ++k) {
        const cv::Vec3b px = coloured.at<cv::Vec3b>(0, static_cast<int>(k + 1));
        edit[k] = cv::Vec4f(px[0] / 255.0f, px[1] / 255.0f, px[2] / 255.0f, 0.0f);
        draw[k] = to_draw(edit[k]);
    }
}

void LabelColours::read_colors(const YAML::Node& colors, spdlog::logger& logger) {
    if (!colors) return;
    for (const auto& entry : colors) {
        const auto id = entry["id"].as<std::int64_t>();
        // Creates the entry or reuses it, so the later of two entries with one id wins. It is
        // filled before the check, so a throw leaves edit partly read.
        cv::Vec4f& colour = edit[id];
        colour[0] = entry["red"].as<float>();
        colour[1] = entry["green"].as<float>();
        colour[2] = entry["blue"].as<float>();
        if (!in_unit_range(colour[0]) || !in_unit_range(colour[1]) || !in_unit_range(colour[2])) {
            logger.debug("Invalid color for tag id: {}", id);
            throw std::runtime_error("Invalid color");
        }
    }
}

void LabelColours::fill_draw_colours(std::int64_t label_count) {
    // Ids outside this range stay in edit but get no draw colour.
    for (std::int64_t k = -1; k <= label_count - 2; ++k) {
        auto found = edit.find(k);
        if (found == edit.end()) found = edit.emplace(k, cv::Vec4f(0, 0, 0, 0)).first;
        draw[k] = to_draw(found->second);
    }
}

cv::Scalar LabelColours::draw_colour(std::int64_t primary_id, std::int64_t label_count) {
    const std::int64_t key = key_for(primary_id, label_count);
    auto found = draw.find(key);
    if (found == draw.end()) found = draw.emplace(key, cv::Scalar(0, 0, 0, 0)).first;
    return found->second;
}

void LabelColours::update_draw_colour(std::int64_t key) {
    const cv::Vec4f& c = edit[key];
    // Only three components are written; the fourth keeps its 0.
    cv::Scalar& d = draw[key];
    d[0] = c[0] * 255.0;
    d[1] = c[1] * 255.0;
    d[2] = c[2] * 255.0;
}

void LabelColours::load_from_tag_bbox_file(const std::string& settings_path, std::int64_t label_count,
                                           spdlog::logger& logger, int* line_width) {
    // Otherwise colours of an earlier file would survive for ids the new one leaves out.
    clear();
    const std::filesystem::path path =
        std::filesystem::path(settings_path).parent_path() / "com.telmora.tag_bbox.yaml";
    auto defaults = [&] {
        set_defaults(label_count);
        if (line_width) *line_width = 2;
    };
    std::error_code error;
    const bool present = line_width ? std::filesystem::exists(path, error) : std::filesystem::is_regular_file(path, error);
    if (!present) {
        logger.info("Tag bbox config file not found: {}", path.string());
        defaults();
        return;
    }
    try {
        const YAML::Node root = load_yaml_file(path.string());
        // Without a "colors" list nothing is read and the keys end up with zeros; that is no
        // error.
        read_colors(root["colors"], logger);
        fill_draw_colours(label_count);
        // Required once a caller asks for it: without a linewidth in the file as<int>() throws,
        // and the colours just read give way to the defaults.
        if (line_width) *line_width = clamp_line_width(root["linewidth"].as<int>());
    } catch (const std::exception& failure) {
        logger.error("Failed to load tag bbox colors: {}", failure.what());
        defaults();
    }
}

}  // namespace telmora
