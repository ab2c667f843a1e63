/*
 * Keeps the process-wide cloud settings behind a mutex and derives per-service client
 * configurations from them. Readers get a copy, so a later set_cloud_settings does not change
 * settings already fetched.
 */
#include "common/cloud/cloud_settings.h"

#include <mutex>

#include <fmt/format.h>

namespace telmora::cloud {

namespace {
std::mutex settings_mutex;
// Callers must hold settings_mutex for as long as they use the returned reference. The object is
// built with its defaults on first use.
CloudSettings& settings_storage() {
    static CloudSettings settings;
    return settings;
}
}  // namespace

std::string default_endpoint(const std::string& service_host_prefix, const std::string& region) {
    return fmt::format("https://{}.{}.amazonaws.com", service_host_prefix, region);
}

ClientConfiguration CloudSettings::client_configuration(const std::string& endpoint_override) const {
    ClientConfiguration config;
    config.region = region;
    config.endpoint = endpoint_override;
    config.request_timeout_ms = request_timeout_ms;
    config.connect_timeout_ms = connect_timeout_ms;
    config.max_attempts = max_attempts;
    config.retry_base_delay_ms = retry_base_delay_ms;
    return config;
}

CloudSettings cloud_settings() {
    std::lock_guard lock(settings_mutex);
    return settings_storage();
}

void set_cloud_settings(const CloudSettings& settings) {
    std::lock_guard lock(settings_mutex);
    settings_storage() = settings;
}

}  // namespace telmora::cloud
