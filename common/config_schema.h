#pragma once
// The built-in schema of telmora_config.yml and the comparison of a parsed file
// against it. Leaves are "type" or "type_default" texts; the types are string,
// int, float, double, bool, long and none.

#include <string>

#include <yaml-cpp/yaml.h>

namespace telmora {

// One line of flow-style YAML mirroring the file.
extern const char* const kConfigSchema;

// Compares one map level of `file` with `schema`, appending one "* " entry per
// problem to `errors` (schema order, depth first) and filling keys that have a
// default into `file`. `key_path` is the dotted path of this level ("" at the top).
// A level that is not a map where the schema has one is reported, never thrown.
void compare_schema(YAML::Node file, const YAML::Node& schema, const std::string& key_path, std::string& errors);

}  // namespace telmora
