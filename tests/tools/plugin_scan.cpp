// Shows which overlay plug-ins the viewer would load, and why it refuses the others:
//   plugin_scan [--dir DIR]
// Without --dir it scans the share directory's plug-in folder (checked up to the share
// directory); with --dir it scans DIR alone as the folder. Loading runs each factory
// once, as the viewer does; nothing is written. One line per entry ("loaded NAME" or
// "refused NAME: REASON"), or "refused: REASON" for the whole folder, then
// "loaded=N refused=M".

#include <cstdlib>
#include <exception>
#include <iostream>

#include <cxxopts.hpp>

#include "client/overlays/plugin_factories.h"
#include "common/platform.h"

int main(int argc, char** argv) {
    cxxopts::Options options("plugin_scan", "Scans an overlay plug-in folder as the viewer does");
    options.add_options()("dir", "folder to scan instead of the share directory's", cxxopts::value<std::string>())(
        "h,help", "show this help");
    cxxopts::ParseResult args;
    try {
        args = options.parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 2;
    }
    if (args.count("help") != 0) {
        std::cout << options.help() << "\n";
        return 0;
    }

    telmora::PluginFactories factories;
    const auto report = args.count("dir") != 0
                            ? factories.scan_overlay_plugin_dir(args["dir"].as<std::string>())
                            : factories.scan_share_directory(telmora::platform::share_directory());
    if (!report.refusal.empty()) std::cout << "refused: " << report.refusal << "\n";
    int loaded = 0;
    int refused = 0;
    for (const auto& entry : report.entries) {
        if (entry.loaded) {
            ++loaded;
            std::cout << "loaded " << entry.name << "\n";
        } else {
            ++refused;
            std::cout << "refused " << entry.name << ": " << entry.reason << "\n";
        }
    }
    std::cout << "loaded=" << loaded << " refused=" << refused << std::endl;
    return EXIT_SUCCESS;
}
