/*
 * Checks the engine's settings in two passes and collects the problems as lines of one string. The
 * first pass tests the public-resources choice, the names of all backends and the data directories
 * of the enabled ones, creating those that do not exist. The second pass makes their working
 * folders and runs only when the first found nothing.
 */
#include "server/gui/config_validation.h"

#include <filesystem>

#include <fmt/format.h>

namespace telmora {

namespace fs = std::filesystem;

std::string validate_engine_config(const ConfigStruct& config, const std::string& config_errors,
                                   spdlog::logger& logger) {
    if (config_errors.size() >= 2) return config_errors;

    std::string errors;
    const std::string& local = config.server.telmora_public.local;
    if (local != "require" && local != "allow" && local != "prevent")
        errors += "server.local must be one of: require, allow, prevent\n";

    const auto& backends = config.server.local_backends;
    for (size_t i = 0; i < backends.size(); ++i) {
        // Comparing with earlier entries only, and stopping at the first match, reports each
        // repeat once: names a, b, a, a give lines for indices 2 and 3. Disabled backends count
        // too.
        for (size_t j = 0; j < i; ++j) {
            if (backends[j].name == backends[i].name) {
                errors += fmt::format("server.local_backends[{}].name = {} is not unique\n", i, backends[i].name);
                break;
            }
        }
    }

    for (size_t i = 0; i < backends.size(); ++i) {
        const auto& backend = backends[i];
        if (!backend.enable) continue;
        const fs::path data = backend.data_path();
        if (!fs::exists(data)) {
            logger.debug("Creating data directory: {}", data.string());
            fs::create_directories(data);
        }
        if (!fs::is_directory(data))
            errors += fmt::format("server.local_backends[{}].data_directory = {} is not a directory\n", i,
                                  backend.data_directory);
    }
    // Data directories may already have been created by now, even when another setting failed.
    if (!errors.empty()) return errors;

    for (const auto& backend : backends) {
        if (!backend.enable) continue;
        const struct {
            const char* what;
            fs::path path;
        } folders[] = {{"download", backend.downloads_path()},
                       {"public", backend.public_path()},
                       {"prep", backend.prep_path()}};
        for (const auto& folder : folders) {
            if (fs::exists(folder.path)) continue;
            logger.debug("Creating {} directory: {}", folder.what, folder.path.string());
            fs::create_directory(folder.path);
        }
    }
    return errors;
}

}  // namespace telmora
