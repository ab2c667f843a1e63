/*
 * Reads the file into memory first and parses the bytes afterwards, reporting an empty read result
 * as YAML::BadFile.
 */
#include "common/yaml_file.h"

#include "common/regular_file.h"

namespace telmora {

YAML::Node load_yaml_file(const std::string& path) {
    const auto bytes = read_regular_file(path);
    if (!bytes) throw YAML::BadFile(path);
    return YAML::Load(std::string(bytes->begin(), bytes->end()));
}

}  // namespace telmora
