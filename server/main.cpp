// Entry point of the processing program.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>

#include <cxxopts.hpp>
#include <spdlog/spdlog.h>

#include "common/logging.h"
#include "common/platform.h"

int main(int argc, char** argv) {
    telmora::platform::ignore_break_signals();
    const std::string program_name = std::filesystem::path(argv[0]).stem().string();

    telmora::add_engine_logger_names();
    telmora::create_console_loggers();
    auto logger = spdlog::get("main");

    cxxopts::Options options(program_name, "Telmora - GUI server");
    options.add_options()("h,help", "Print usage");
    try {
        const auto parsed = options.parse(argc, argv);
        if (parsed.count("help") > 0) {
            std::cout << options.help() << std::endl;
            spdlog::drop_all();
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n" << options.help() << std::endl;
        spdlog::drop_all();
        return 1;
    }

    logger->info("{} started", program_name);
    logger->warn("The engine window is not available in this build; run with --help for usage");
    spdlog::drop_all();
    return 0;
}
