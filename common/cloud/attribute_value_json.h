#pragma once
// The wire form of database attribute values: {"S": "..."}, {"N": "12"},
// {"B": "<base64>"}, {"BOOL": true}, {"NULL": true}, {"M": {...}}, {"L": [...]},
// {"SS": [...]}, {"NS": [...]}, {"BS": [...]}.

#include <nlohmann/json.hpp>

#include "common/storage/attribute_value.h"

namespace telmora::cloud {

nlohmann::json attribute_to_json(const AttributeValue& value);
nlohmann::json attribute_map_to_json(const AttributeMap& map);

// Both throw std::invalid_argument naming what is malformed.
AttributeValue attribute_from_json(const nlohmann::json& json);
AttributeMap attribute_map_from_json(const nlohmann::json& json);

std::string base64_encode(const std::string& bytes);
// Throws std::invalid_argument for text that is not base64.
std::string base64_decode(const std::string& text);

}  // namespace telmora::cloud
