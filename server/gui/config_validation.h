#pragma once
// The check of the engine's settings made once at start: the public-resources
// choice, unique local backend names, and the data directories of the enabled
// local backends, which it creates with their downloads, public and prep folders.

#include <string>

#include <spdlog/logger.h>

#include "common/config_struct.h"

namespace telmora {

// One line per problem, empty when the settings pass. A non-empty `config_errors`
// (two characters or more) is returned as it is, and nothing is checked or created.
// Folders that cannot be created or inspected raise std::filesystem::filesystem_error.
std::string validate_engine_config(const ConfigStruct& config, const std::string& config_errors,
                                   spdlog::logger& logger);

}  // namespace telmora
