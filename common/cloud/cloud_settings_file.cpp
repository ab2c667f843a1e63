/*
 * Reads a YAML map and applies it on top of given default settings. A table maps each accepted key
 * to a setter that converts the YAML value to the type of its field; the reader walks the entries
 * and looks up the setter for each. Problems with the file's content are reported as errors that
 * name the file, and no partly filled settings are returned.
 */
#include "common/cloud/cloud_settings_file.h"

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/yaml_file.h"

namespace telmora::cloud {

namespace fs = std::filesystem;

namespace {

using Setter = std::function<void(CloudSettings&, const YAML::Node&)>;

// Makes a setter that remembers which field to write. T is deduced from the member pointer, so
// max_attempts is read with as<int>() and region with as<std::string>(); a value that does not
// convert throws a YAML exception.
template <typename T>
Setter field(T CloudSettings::*member) {
    return [member](CloudSettings& settings, const YAML::Node& value) { settings.*member = value.as<T>(); };
}

const std::map<std::string, Setter>& setters() {
    // A key that is not listed here is rejected by the reader, so a setting becomes configurable
    // only once it has an entry.
    static const std::map<std::string, Setter> table = {
        {"region", field(&CloudSettings::region)},
        {"account_id", field(&CloudSettings::account_id)},
        {"identity_pool_id", field(&CloudSettings::identity_pool_id)},
        {"log_bucket", field(&CloudSettings::log_bucket)},
        {"archive_table", field(&CloudSettings::archive_table)},
        {"archive_list_bucket", field(&CloudSettings::archive_list_bucket)},
        {"progress_table", field(&CloudSettings::progress_table)},
        {"collections_table", field(&CloudSettings::collections_table)},
        {"public_collection_bucket", field(&CloudSettings::public_collection_bucket)},
        {"tmc_table", field(&CloudSettings::tmc_table)},
        {"download_switch_bucket", field(&CloudSettings::download_switch_bucket)},
        {"download_switch_value", field(&CloudSettings::download_switch_value)},
        {"throttle_function", field(&CloudSettings::throttle_function)},
        {"cognito_endpoint", field(&CloudSettings::cognito_endpoint)},
        {"s3_endpoint", field(&CloudSettings::s3_endpoint)},
        {"dynamodb_endpoint", field(&CloudSettings::dynamodb_endpoint)},
        {"lambda_endpoint", field(&CloudSettings::lambda_endpoint)},
        {"request_timeout_ms", field(&CloudSettings::request_timeout_ms)},
        {"connect_timeout_ms", field(&CloudSettings::connect_timeout_ms)},
        {"max_attempts", field(&CloudSettings::max_attempts)},
        {"retry_base_delay_ms", field(&CloudSettings::retry_base_delay_ms)},
    };
    return table;
}

}  // namespace

CloudSettings read_cloud_settings_file(const fs::path& path, CloudSettings defaults) {
    std::error_code error;
    // A file that does not exist is normal and leaves the defaults as they are. If the check
    // itself fails, error is set and control goes on to the load, so the failure is not mistaken
    // for a missing file.
    if (!fs::exists(path, error) && !error) return defaults;
    YAML::Node root;
    try {
        root = load_yaml_file(path.string());
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Cloud settings file {} cannot be read: {}", path.string(), e.what()));
    }
    // A document without content parses to null and counts as no overrides.
    if (root.IsNull()) return defaults;
    if (!root.IsMap()) throw std::runtime_error(fmt::format("Cloud settings file {} is not a map", path.string()));
    for (const auto& entry : root) {
        const std::string key = entry.first.as<std::string>();
        const auto setter = setters().find(key);
        if (setter == setters().end())
            throw std::runtime_error(fmt::format("Cloud settings file {} names an unknown setting {}", path.string(), key));
        try {
            // Writes into the by-value parameter, so the caller's settings stay untouched if a
            // later entry throws.
            setter->second(defaults, entry.second);
        } catch (const YAML::Exception& e) {
            // The message gives the file and the key, as in a max_attempts of "abc".
            throw std::runtime_error(
                fmt::format("Cloud settings file {}: {} has a value of the wrong kind", path.string(), key));
        }
    }
    return defaults;
}

}  // namespace telmora::cloud
