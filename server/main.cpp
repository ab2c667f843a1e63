// Entry point of the processing program: loggers, command line, configuration,
// cloud settings, then the engine window until it closes.

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include <cxxopts.hpp>
#include <spdlog/spdlog.h>

#include "common/cloud/cloud_settings_file.h"
#include "common/config.h"
#include "common/logging.h"
#include "common/platform.h"
#include "server/gui/server.h"

namespace {

// Returns the exit status: 0 after a normal run or the help text, 1 for a bad command line or a
// startup or run failure.
int run(int argc, char** argv) {
    telmora::platform::ignore_break_signals();
    telmora::add_engine_logger_names();
    telmora::create_console_loggers();
    // spdlog::get returns null for a name that is not registered, so the loggers have to be
    // created first.
    auto logger = spdlog::get("main");

    cxxopts::Options options("Telmora", "GUI server");
    options.add_options()("h,help", "Print help");
    cxxopts::ParseResult parsed;
    // Handled apart from the main try block, so a wrong option prints the usage before any
    // configuration is loaded.
    try {
        parsed = options.parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n" << options.help() << std::endl;
        return 1;
    }
    if (parsed.count("help") > 0) {
        std::cout << options.help() << std::endl;
        return 0;
    }

    try {
        telmora::Config::create_instance();
        telmora::set_sink_level(0, telmora::level_from_config(telmora::Config::config_struct()->loglevel));
        namespace cloud = telmora::cloud;
        cloud::set_cloud_settings(cloud::read_cloud_settings_file(
            telmora::Config::share_path() / cloud::kCloudSettingsFileName, cloud::CloudSettings()));
        {
            // The inner scope destroys the server before the configuration is released, since its
            // frames read and update that instance.
            auto server = std::make_shared<telmora::Server>();
            server->custom_main_loop();
            logger->debug("Teardown...");
        }
        telmora::Config::release_instance();
        logger->debug("Teardown complete");
    } catch (const std::exception& e) {
        logger->critical("{}", e.what());
        std::cerr << "Telmora Engine cannot run: " << e.what() << std::endl;
        // Unwinding has already destroyed the server by now, so the order of release is the same
        // as after a normal run.
        telmora::Config::release_instance();
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    // Runs after run() has returned, when its objects, which log during teardown, are gone.
    spdlog::drop_all();
    return status;
}
