/*
 * Adds a local directory to the configured backends when its name is new there. login() reads the
 * record from the node, looks it up in the configuration and appends it only if it is absent. An
 * unreadable record and a clash of directories both end in a log line, so the caller gets no error
 * from either.
 */
#include "client/backends/local_authenticator.h"

#include <algorithm>

#include "common/config.h"
#include "common/logging.h"

namespace telmora {

namespace {

enum class Presence { absent, same_directory, other_directory };

Presence find_backend(const ConfigStruct& config, const LocalBackendConfig& record) {
    Presence found = Presence::absent;
    for (const LocalBackendConfig& backend : config.server.local_backends) {
        if (backend.name != record.name) continue;
        // Another directory under this name ends the search at once and outweighs a matching entry
        // found earlier.
        if (backend.data_directory != record.data_directory) return Presence::other_directory;
        found = Presence::same_directory;
    }
    return found;
}

}  // namespace

LocalAuthenticator::LocalAuthenticator(const std::string& name) : BaseAuthenticator(name) {
    logger = get_child_logger("LocalAuth", name);
    logger->debug("LocalAuthenticator constructor");
}

LocalAuthenticator::~LocalAuthenticator() { logger->debug("LocalAuthenticator destructor"); }

void LocalAuthenticator::login(const BaseCredentials& /*credentials*/, const YAML::Node& node) {
    logger->debug("local backend doesn't need to authenticate");
    LocalBackendConfig record;
    try {
        record = LocalBackendConfig(node);
    } catch (const YAML::Exception& e) {
        logger->error("Local backend record for {} cannot be read: {}", name, e.what());
        return;
    }

    // This first look spares a configuration update when the name is already there.
    Presence presence = find_backend(*Config::config_struct(), record);
    if (presence == Presence::absent) {
        // Checked again inside the update: another login may have added it meanwhile.
        Config::update([&](ConfigStruct& config) {
            presence = find_backend(config, record);
            if (presence == Presence::absent) config.server.local_backends.push_back(record);
        });
    }
    // Tested after the update, because the second lookup may have changed the result from absent
    // to a clash.
    if (presence == Presence::other_directory) {
        logger->error("Local backend {} already exists in config with different data_directory", record.name);
    }
}

void LocalAuthenticator::logout() { logger->debug("local backend doesn't need to authenticate"); }

}  // namespace telmora
