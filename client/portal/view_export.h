#pragma once
// "Export view": the portal's pictures as one PNG, laid out as the portal shows them: the
// spectrogram with its colour bar on its right, and the PSD below (stacked) or on the right
// (side by side). The pictures are the renderer's own, with their axes and layers, turned
// into an 8-bit three-channel picture as tag pictures are.

#include <ctime>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

namespace telmora {

// The RGBA pictures composed into one BGR picture; a missing part leaves black room.
cv::Mat compose_view_picture(const cv::Mat& spec_rgba, const cv::Mat& colour_bar_rgba, const cv::Mat& psd_rgba,
                             bool stacked);

// "<object>_<YYYYmmdd_HHMMSS>.png" in local time, the object's name kept to letters, digits,
// "_", "-" and "." (anything else becomes "_"; a name without letters or digits becomes
// "view"), so that a collection's name cannot lead the file elsewhere.
std::string export_file_name(const std::string& object, std::time_t now);

// The file name in `folder` that holds no file yet: `name`, else "<stem>-2.png", "-3", ...
std::filesystem::path unused_path(const std::filesystem::path& folder, const std::string& name);

// Encodes the picture as PNG and replaces `path` with it whole. Empty on success, else why.
std::string write_png(const std::filesystem::path& path, const cv::Mat& bgr);

}  // namespace telmora
