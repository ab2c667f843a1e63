#pragma once
// Where the picture of an accepted tag is written for sharing.

#include <filesystem>
#include <string>

#include "common/config_struct.h"

namespace telmora {

// share path / "shareable_tags" / (name + ".png"), creating the folder with its parents
// (a failure raises std::filesystem::filesystem_error "create_directories").
std::filesystem::path shareable_tag_path(const ConfigStruct& config, const std::string& name);

}  // namespace telmora
