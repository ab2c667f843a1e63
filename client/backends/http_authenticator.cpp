/*
 * Turns a login into a configuration entry: the YAML node is read into a record, the record is
 * compared by host and port with the configured backends, and a new one is appended through
 * Config::update. The credentials are not used.
 */
#include "client/backends/http_authenticator.h"

#include <algorithm>

#include "common/config.h"
#include "common/logging.h"

namespace telmora {

namespace {

bool has_backend(const ConfigStruct& config, const HttpBackendConfig& record) {
    return std::any_of(config.server.http_backends.begin(), config.server.http_backends.end(),
                       [&](const HttpBackendConfig& backend) {
                           return backend.host == record.host && backend.port == record.port;
                       });
}

}  // namespace

HttpAuthenticator::HttpAuthenticator(const std::string& name) : BaseAuthenticator(name) {
    logger = get_child_logger("HttpAuth", name);
    logger->debug("HttpAuthenticator constructor");
}

HttpAuthenticator::~HttpAuthenticator() { logger->debug("HttpAuthenticator destructor"); }

void HttpAuthenticator::login(const BaseCredentials& /*credentials*/, const YAML::Node& node) {
    logger->debug("http backend doesn't need to authenticate");
    HttpBackendConfig record;
    try {
        // A node that cannot be read is logged and leaves the configuration unchanged; the login
        // state stays logged in all the same.
        record = HttpBackendConfig(node);
    } catch (const YAML::Exception& e) {
        logger->error("HTTP backend record for {} cannot be read: {}", name, e.what());
        return;
    }
    // A backend already configured ends here, without an update of the configuration.
    if (has_backend(*Config::config_struct(), record)) return;

    // Checked again inside the update: another login may have added it meanwhile.
    Config::update([&](ConfigStruct& config) {
        if (has_backend(config, record)) return;
        logger->debug("Adding http backend to config");
        config.server.http_backends.push_back(record);
    });
}

void HttpAuthenticator::logout() { logger->debug("http backend doesn't need to authenticate"); }

}  // namespace telmora
