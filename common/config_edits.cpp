#include "common/config_edits.h"

#include <string>

#include <yaml-cpp/yaml.h>

namespace telmora {

namespace {

bool same(const YAML::Node& a, const YAML::Node& b) { return YAML::Dump(a) == YAML::Dump(b); }

// `onto` with the changes from `before` to `after`; maps key by key, anything else whole.
YAML::Node carried(const YAML::Node& before, const YAML::Node& after, const YAML::Node& onto) {
    if (same(before, after)) return YAML::Clone(onto);
    if (!before.IsMap() || !after.IsMap() || !onto.IsMap()) return YAML::Clone(after);
    YAML::Node result = YAML::Clone(onto);
    for (const auto& entry : after) {
        const std::string key = entry.first.as<std::string>();
        const YAML::Node was = before[key];
        const YAML::Node now = onto[key];
        if (!was || !now) {
            result[key] = YAML::Clone(entry.second);
            continue;
        }
        result[key] = carried(was, entry.second, now);
    }
    return result;
}

}  // namespace

ConfigStruct carry_config_edits(const ConfigStruct& before, const ConfigStruct& after, const ConfigStruct& onto) {
    const YAML::Node onto_node = onto.to_yaml();
    const YAML::Node before_node = before.to_yaml();
    // Nothing else changed: the edited record itself, with its scans and texts.
    if (same(before_node, onto_node)) return after;
    ConfigStruct result = ConfigStruct::from_yaml(carried(before_node, after.to_yaml(), onto_node));
    result.server.run_uuid = onto.server.run_uuid;
    return result;
}

}  // namespace telmora
