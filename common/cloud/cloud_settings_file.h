#pragma once
// An optional YAML file that points a deployment (or a demo) at other cloud
// names and endpoints: a map whose keys are CloudSettings field names.

#include <filesystem>

#include "common/cloud/cloud_settings.h"

namespace telmora::cloud {

inline constexpr const char* kCloudSettingsFileName = "cloud_settings.yml";

// `defaults` with every key of the file applied. A missing file gives the defaults.
// Throws std::runtime_error naming the file when it cannot be read or parsed, is not
// a map, names an unknown field or holds a value of the wrong kind.
CloudSettings read_cloud_settings_file(const std::filesystem::path& path, CloudSettings defaults);

}  // namespace telmora::cloud
