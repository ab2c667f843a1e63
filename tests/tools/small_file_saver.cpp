// Saves one small file over and over, the way the programs save it, for the tests of two
// writers at once:
//   small_file_saver config --key client|server --times N
//     sets the client's (or the engine's) window width to 1, 2, ... N through one
//     configuration update each, in the configuration of $TELMORA_SHARE;
//   small_file_saver tag --dir D --collection C --uuid U --writer W --times N
//     saves tag U of collection C through the local backend of data directory D, its
//     description "W 1", "W 2", ... "W N".
// Prints "saved S failed F" and exits 0 when nothing failed, 1 otherwise (2 on bad usage).

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <cxxopts.hpp>
#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "client/backends/local_backend_client.h"
#include "client/backends/tag.h"
#include "common/config.h"
#include "common/logging.h"
#include "tests/support/mock_backend_client.h"

using namespace telmora;

namespace {

int report(int saved, int failed) {
    std::cout << fmt::format("saved {} failed {}", saved, failed) << std::endl;
    return failed == 0 ? 0 : 1;
}

int save_configuration(const std::string& key, int times) {
    if (key != "client" && key != "server") throw std::invalid_argument("--key is client or server");
    Config::create_instance();
    int saved = 0;
    for (int i = 1; i <= times; ++i) {
        const bool written = Config::update([&](ConfigStruct& record) {
            auto& size = key == "client" ? record.client.imgui.display_size : record.server.imgui.display_size;
            size.width = i;
        });
        if (written) ++saved;
    }
    Config::release_instance();
    return report(saved, times - saved);
}

int save_tag(const cxxopts::ParseResult& args, int times) {
    LocalBackendConfig backend;
    backend.name = "saver";
    backend.data_directory = args["dir"].as<std::string>();
    backend.check_data_hash = false;
    LocalBackendClient client(std::make_shared<test::MockAuthenticator>("saver"), backend);
    const std::string writer = args["writer"].as<std::string>();
    int saved = 0;
    for (int i = 1; i <= times; ++i) {
        auto tag = std::make_shared<Tag>(args["uuid"].as<std::string>(), "saver", args["collection"].as<std::string>(),
                                         PortalBounds(0, 1, 2, 3, 4, 5), 1, 2, "saver", fmt::format("{} {}", writer, i),
                                         1700000000000);
        tag->thumbnail = cv::Mat(16, 16, CV_8UC4, cv::Scalar(40, 80, 160, 255));
        if (client.save_tag(tag)) ++saved;
    }
    return report(saved, times - saved);
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("small_file_saver", "Saves one configuration or tag over and over");
    options.add_options()("what", "config or tag", cxxopts::value<std::string>())(
        "key", "config: client or server", cxxopts::value<std::string>()->default_value("client"))(
        "dir", "tag: data directory", cxxopts::value<std::string>())("collection", "tag: collection id",
                                                                      cxxopts::value<std::string>())(
        "uuid", "tag: tag id", cxxopts::value<std::string>())("writer", "tag: name in the description",
                                                                cxxopts::value<std::string>()->default_value("w"))(
        "times", "saves", cxxopts::value<int>()->default_value("200"));
    options.parse_positional({"what"});
    try {
        const auto args = options.parse(argc, argv);
        if (!args.count("what")) throw std::invalid_argument("config or tag is required");
        add_viewer_logger_names();
        create_console_loggers();
        set_sink_level(0, spdlog::level::err);
        const std::string what = args["what"].as<std::string>();
        const int times = args["times"].as<int>();
        if (what == "config") return save_configuration(args["key"].as<std::string>(), times);
        if (what == "tag") {
            if (!args.count("dir") || !args.count("collection") || !args.count("uuid"))
                throw std::invalid_argument("tag needs --dir, --collection and --uuid");
            return save_tag(args, times);
        }
        throw std::invalid_argument("config or tag is required");
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << std::endl;
        return 2;
    }
}
