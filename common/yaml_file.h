#pragma once
// A YAML settings file read the way files that others can reach are read: a named pipe or
// device at its name is refused at once rather than waited on.

#include <string>

#include <yaml-cpp/yaml.h>

namespace telmora {

// The parsed file, as YAML::LoadFile gives it. Throws YAML::BadFile when the file cannot
// be opened or read, NotARegularFile when it is not a regular file, and YAML's parser
// errors for text that is not YAML.
YAML::Node load_yaml_file(const std::string& path);

}  // namespace telmora
