/*
 * Walks the parsed file and the schema text side by side, driven by the schema's keys, so keys the
 * schema does not know pass unnoticed. compare_schema descends through maps and list elements and
 * hands each leaf to compare_leaf, which fills in a default or tests the value by converting it
 * with convert_leaf. Problems gather in one shared string instead of stopping the walk, so a
 * single load can report several.
 */
#include "common/config_schema.h"

#include <cstdint>

#include <fmt/format.h>

namespace telmora {

// A leaf without an underscore is mandatory. A key added here must also be written by to_yaml, or
// the next load of a saved file would report it missing or fall back to its default.
const char* const kConfigSchema =
    "{language: int, loglevel: int, "
    "imgui: {enable_viewports: bool, enable_dark_mode: bool, font: string, font_bold: string, font_size: float}, "
    "share_path: string, "
    "client: {imgui: {display_size: {width: int, height: int}}, "
    "portal: {colormap: int, default_size: {width: int, height: int}, time_direction: int, "
    "audible_range: {min: float, max: float}}}, "
    "server: {imgui: {display_size: {width: int, height: int}}, "
    "engine: {memory_limit_method: int, memory_limit: float, iq_default: bool, min_disk_space_GB: float}, "
    "telmora_public: {local: string}, current_local_backend: int, "
    "local_backends: [{authentication: {method: none}, name: string, data_directory: string, "
    "enable: bool_true, check_data_hash: bool_true}], "
    "http_backends: [{enable: bool, port: int, host: string, "
    "ssl: {enable: bool, cacert: string, cert: string, key: string}, "
    "check_data_hash: bool_true, timeout_ms: long_30000}]}}";

namespace {

// Converts to the leaf's type; returns false for a type name outside the seven.
// Conversion failures throw the YAML library's errors.
bool convert_leaf(const YAML::Node& value, const std::string& type) {
    // The converted values are dropped; only the throw counts. A long is held to 32 bits like an
    // int, so 3000000000 is refused for timeout_ms, which HttpBackendConfig also reads as int32.
    if (type == "string") {
        (void)value.as<std::string>();
    } else if (type == "int" || type == "long") {
        (void)value.as<std::int32_t>();
    } else if (type == "float") {
        (void)value.as<float>();
    } else if (type == "double") {
        (void)value.as<double>();
    } else if (type == "bool") {
        (void)value.as<bool>();
    } else if (type != "none") {
        return false;
    }
    // The type none gets here unconverted, so authentication.method may hold any value, even a
    // map, but its key must exist.
    return true;
}

void compare_leaf(YAML::Node& file, const YAML::Node& present, const std::string& key, const std::string& leaf,
                  const std::string& key_path, std::string& errors) {
    // Splits at the first underscore: long_30000 gives type long and default 30000, while a plain
    // int has no default and must be in the file.
    const auto underscore = leaf.find('_');
    const std::string type = leaf.substr(0, underscore);
    YAML::Node value;
    if (present.IsDefined()) {
        value = present;
    } else if (underscore == std::string::npos) {
        errors += fmt::format("* {}.{} is missing\n", key_path, key);
        return;
    } else {
        value = YAML::Node(leaf.substr(underscore + 1));
        file[key] = value;
    }
    try {
        if (!convert_leaf(value, type)) errors += fmt::format("* schema {}.{} has unsupported type\n", key_path, key);
    } catch (const std::exception&) {
        errors += fmt::format("* {}.{} is not type {}\n", key_path, key, type);
    }
}

}  // namespace

void compare_schema(YAML::Node file, const YAML::Node& schema, const std::string& key_path, std::string& errors) {
    // Lookups go through a const view: the mutable subscript would turn a null or
    // sequence level into a map and throws on a scalar.
    if (file.IsDefined() && !file.IsMap() && !file.IsNull()) {
        if (key_path.empty()) {
            errors += "* The config file must be a map of settings\n";
        } else {
            errors += fmt::format("* {} must be a map\n", key_path);
        }
        return;
    }
    const YAML::Node& view = file;
    for (const auto& item : schema) {
        const std::string key = item.first.as<std::string>();
        const YAML::Node& expected = item.second;
        // An empty file parses to null, and then each top-level key counts as absent: six entries,
        // starting with "* .language is missing". The leading dot comes from the empty key_path.
        const YAML::Node present = file.IsMap() ? view[key] : YAML::Node(YAML::NodeType::Undefined);
        const std::string child_path = key_path + "." + key;

        if (expected.IsMap()) {
            if (!present.IsDefined()) {
                errors += fmt::format("* {}.{} is missing\n", key_path, key);
            } else if (!present.IsMap()) {
                errors += fmt::format("* {}.{} must be a map\n", key_path, key);
            } else {
                // A node is a handle on the shared tree, so defaults filled in below this level
                // show up in the caller's file.
                compare_schema(present, expected, child_path, errors);
            }
        } else if (expected.IsSequence()) {
            if (!present.IsDefined()) {
                errors += fmt::format("* {}.{} is missing\n", key_path, key);
            } else if (!present.IsSequence()) {
                errors += fmt::format("* {}.{} must be a sequence\n", key_path, key);
            } else {
                // The schema list's first element describes every entry. The path carries no
                // index, so two backends without a port give the same line twice; an empty list
                // passes.
                for (YAML::Node element : present) {
                    if (!element.IsMap()) {
                        errors += fmt::format("* {} elements must be maps\n", child_path);
                        continue;
                    }
                    compare_schema(element, expected[0], child_path, errors);
                }
            }
        } else if (!expected.IsScalar() && !expected.IsNull()) {
            errors += fmt::format("* schema {}.{} must be either Map or Scalar\n", key_path, key);
        } else {
            compare_leaf(file, present, key, expected.IsNull() ? std::string("null") : expected.Scalar(), key_path,
                         errors);
        }
    }
}

}  // namespace telmora
