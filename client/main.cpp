// Entry point of the viewing program.

#include <exception>
#include <iostream>
#include <memory>

#include <cxxopts.hpp>
#include <spdlog/spdlog.h>

#include "client/backends/tel_backend.h"
#include "client/frontend/client.h"
#include "common/config.h"
#include "common/logging.h"

namespace {

// Releases what start-up created, in the order the program depends on it.
void tear_down(std::shared_ptr<telmora::Client>& client, const std::shared_ptr<spdlog::logger>& logger) {
    logger->debug("Teardown...");
    // The parameter is a reference, so this drops main's own pointer; the client goes while the
    // backend and the configuration still exist.
    client.reset();
    telmora::release_tel_backend();
    telmora::Config::release_instance();
    logger->debug("Teardown complete");
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::debug);
    telmora::add_viewer_logger_names();
    telmora::create_console_loggers();
    // Fetched only after the loggers are created, because spdlog::get returns null for a name that
    // is not registered.
    auto logger = spdlog::get("main");

    cxxopts::Options options("Telmora", "GUI client");
    options.add_options()("h,help", "Print usage");
    try {
        const auto parsed = options.parse(argc, argv);
        if (parsed.count("help") > 0) {
            std::cout << options.help() << std::endl;
            // Both early exits come before the configuration and the client are created, so only
            // logging has to be shut down.
            spdlog::shutdown();
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n" << options.help() << std::endl;
        spdlog::shutdown();
        return 1;
    }

    // Declared outside the try block so that teardown can reach it after a failure; it is still
    // null if start-up threw first, and resetting it is then harmless.
    std::shared_ptr<telmora::Client> client;
    std::shared_ptr<const telmora::ConfigStruct> config;
    int status = 0;
    try {
        telmora::Config::create_instance();
        config = telmora::Config::config_struct();
        telmora::set_sink_level(0, telmora::level_from_config(config->loglevel));

        logger->trace("Creating client...");
        client = std::make_shared<telmora::Client>();
        logger->trace("Starting main loop...");
        client->main_loop();
    } catch (const std::exception& e) {
        logger->critical("{}", e.what());
        std::cerr << e.what() << std::endl;
        status = 1;
    }
    // Runs after a failed start or main loop too, in a try block of its own so that an exception
    // here still leads to the logging shutdown and a status of 1.
    try {
        tear_down(client, logger);
    } catch (const std::exception& e) {
        logger->critical("Teardown failed: {}", e.what());
        status = 1;
    }
    spdlog::shutdown();
    config.reset();
    return status;
}
