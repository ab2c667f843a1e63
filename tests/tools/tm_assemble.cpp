// Assembles views of a finished collection the way a portal does and writes the last
// one as a picture, for demos and checks of the tile assembler:
//   tm_assemble --collection DIR [--view whole|T0:T1:F0:F1]... [--size WxH]
//               [--time-direction N] [--colormap N] --out FILE.png [--dump-db FILE]
// DIR is a data directory whose public folder holds one collection, read without hash
// checks (its tile indexes and tiles are checked against its record all the same). Views
// are fractions of the collection's extent (0:1:0:1 is the whole), asked in turn of one
// assembler; each plane is drawn before the next view is asked for.
// --out gets the last view in colour with the tile mask as alpha, --dump-db its power in
// dB (32-bit floats, little-endian, row after row). Prints per view
// "has_data=0|1 tiles_used=N tiles_missing=M zoom=TZ,FZ", and after a view the assembler
// refused "refused: REASON". Exit 2: no loadable collection (with the reason the listing or
// the load gave); exit 1, without a picture, when the last view drew nothing.

#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <cxxopts.hpp>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/backends/local_backend_client.h"
#include "client/portal/colormap_lut.h"
#include "client/portal/display_area.h"
#include "client/portal/display_render.h"
#include "client/portal/portal_images.h"
#include "client/portal/tms_assembler.h"
#include "common/config.h"
#include "common/logging.h"
#include "common/whole_number.h"
#include "tests/support/single_local_collection.h"
#include "tests/support/wait_until.h"

namespace fs = std::filesystem;
using namespace telmora;

namespace {

constexpr auto kViewLimit = std::chrono::seconds(30);
constexpr auto kLoadLimit = std::chrono::seconds(60);
constexpr int kNoCollection = 2;

// Raised when DIR holds nothing the tool can load.
using NoCollection = test::NoSingleCollection;

// A fraction of the extent along time and frequency.
struct ViewFractions {
    double t0 = 0.0;
    double t1 = 1.0;
    double f0 = 0.0;
    double f1 = 1.0;
};

double parse_number(const std::string& text, const std::string& what) {
    const std::optional<double> value = whole_double(text);
    if (!value) throw std::runtime_error(fmt::format("{} is not a number: {}", what, text));
    return *value;
}

int parse_int(const std::string& text, const std::string& what) {
    const std::optional<int> value = whole_int(text);
    if (!value) throw std::runtime_error(fmt::format("{} is not a whole number: {}", what, text));
    return *value;
}

ViewFractions parse_view(const std::string& text) {
    if (text == "whole") return {};
    std::vector<double> parts;
    std::size_t start = 0;
    while (true) {
        const auto colon = text.find(':', start);
        parts.push_back(parse_number(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start),
                                     "--view part"));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 4) throw std::runtime_error(fmt::format("--view needs whole or T0:T1:F0:F1, not {}", text));
    return {parts[0], parts[1], parts[2], parts[3]};
}

cv::Size parse_size(const std::string& text) {
    const auto x = text.find('x');
    if (x == std::string::npos) throw std::runtime_error(fmt::format("--size needs WxH, not {}", text));
    const cv::Size size(parse_int(text.substr(0, x), "--size width"), parse_int(text.substr(x + 1), "--size height"));
    if (size.width < 1 || size.height < 1 || size.width > 16384 || size.height > 16384)
        throw std::runtime_error(fmt::format("--size {} is outside 1x1 to 16384x16384", text));
    return size;
}

// A share folder of this run only, so that the settings changed here never reach the
// viewer's own configuration.
class PrivateShare {
public:
    PrivateShare() {
        std::string pattern = (fs::temp_directory_path() / "tm_assemble_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("Could not make a temporary share folder");
        path_ = pattern;
        ::setenv("TELMORA_SHARE", path_.c_str(), 1);
    }
    ~PrivateShare() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    PrivateShare(const PrivateShare&) = delete;
    PrivateShare& operator=(const PrivateShare&) = delete;

private:
    fs::path path_;
};

void write_picture(const std::string& path, const cv::Mat& rgba) {
    cv::Mat bgra;
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    if (!cv::imwrite(path, bgra)) throw std::runtime_error(fmt::format("Could not write the picture {}", path));
}

void write_db(const std::string& path, const cv::Mat& spectrum) {
    const cv::Mat floats = spectrum.isContinuous() ? spectrum : spectrum.clone();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(floats.ptr<float>(0)),
               static_cast<std::streamsize>(floats.total() * sizeof(float)));
    if (!file) throw std::runtime_error(fmt::format("Could not write the power file {}", path));
}

int run(const cxxopts::ParseResult& args) {
    static_assert(std::endian::native == std::endian::little, "the power file is written in the machine's order");
    std::vector<ViewFractions> views;
    if (args.count("view")) {
        for (const std::string& text : args["view"].as<std::vector<std::string>>()) views.push_back(parse_view(text));
    } else {
        views.emplace_back();
    }
    const cv::Size size = parse_size(args["size"].as<std::string>());
    const int colormap = parse_int(args["colormap"].as<std::string>(), "--colormap");

    PrivateShare share;
    Config::create_instance();
    if (args.count("time-direction")) {
        const int direction = parse_int(args["time-direction"].as<std::string>(), "--time-direction");
        if (direction < 0 || direction > 3) throw std::runtime_error(fmt::format("--time-direction {} is not 0-3", direction));
        Config::update([&](ConfigStruct& config) { config.client.portal.time_direction = direction; });
    }
    const std::int32_t time_direction = Config::config_struct()->client.portal.time_direction;

    const auto [client, id] =
        test::load_single_local_collection(args["collection"].as<std::string>(), "tm_assemble", kLoadLimit);
    const Bounds extent = client->get_loaded_collection(id)->metadata->bounds;

    auto area = std::make_shared<DisplayArea>(size, size);
    area->time_direction = time_direction;
    {
        TMSAssembler assembler(client, id, size, "tool");
        PortalBounds shown;
        for (const ViewFractions& view : views) {
            const double time_span = extent.time.max - extent.time.min;
            const double freq_span = extent.freq.max - extent.freq.min;
            const PortalBounds wanted(extent.time.min + view.t0 * time_span, extent.time.min + view.t1 * time_span,
                                      extent.freq.min + view.f0 * freq_span, extent.freq.min + view.f1 * freq_span,
                                      extent.power.min, extent.power.max);
            const std::int64_t before = assembler.assemblies();
            const PortalBounds adjusted = assembler.request_portal_bounds(wanted);
            // The same area again starts no assembly: the plane shown already covers it.
            if (!adjusted.same_area(shown) &&
                !test::wait_until([&] { return assembler.assemblies() > before; }, kViewLimit)) {
                throw std::runtime_error(fmt::format("view {} was not assembled within {} s", adjusted.to_string(),
                                                     kViewLimit.count()));
            }
            shown = adjusted;
            assembler.request_display_area(adjusted, area);
            std::cout << fmt::format("has_data={} tiles_used={} tiles_missing={} zoom={},{}", area->has_data ? 1 : 0,
                                     assembler.tiles_used(), assembler.tiles_unavailable(), assembler.time_zoom(),
                                     assembler.freq_zoom())
                      << std::endl;
            if (const std::string refusal = assembler.assembly_refusal(); !refusal.empty())
                std::cout << "refused: " << refusal << std::endl;
        }
        if (!area->has_data) {
            const std::string refusal = assembler.assembly_refusal();
            throw std::runtime_error(
                fmt::format("nothing could be drawn: {}",
                            refusal.empty() ? std::string("no tile of the view could be used") : refusal));
        }
        assembler.request_stop();
        assembler.join();
    }

    area->prepare_gradient(size);
    area->colormap = colormap;
    area->redraw = true;
    area->recolour = true;
    PortalImages images;
    render_display_area(area, make_colormap_lut(colormap), images);
    write_picture(args["out"].as<std::string>(), images.spectrogram_output);
    if (args.count("dump-db")) write_db(args["dump-db"].as<std::string>(), area->spectrum);

    client->request_stop();
    client->join_load_collection_worker();
    Config::release_instance();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("tm_assemble", "Assembles views of a collection and writes the last one as a picture");
    options.add_options()("collection", "Data directory whose public folder holds the collection",
                          cxxopts::value<std::string>())(
        "view", "whole or T0:T1:F0:F1 as fractions of the extent (repeatable)", cxxopts::value<std::vector<std::string>>())(
        "size", "Display size WxH", cxxopts::value<std::string>()->default_value("480x400"))(
        "time-direction", "Time direction 0-3", cxxopts::value<std::string>())(
        "colormap", "Colormap number", cxxopts::value<std::string>()->default_value("21"))(
        "out", "Picture of the last view (PNG)", cxxopts::value<std::string>())(
        "dump-db", "Power of the last view in dB (float32 LE, row-major)", cxxopts::value<std::string>())(
        "h,help", "Print usage");
    try {
        const auto args = options.parse(argc, argv);
        if (args.count("help")) {
            std::cout << options.help() << std::endl;
            return 0;
        }
        if (!args.count("collection") || !args.count("out")) throw std::runtime_error("--collection and --out are required");
        add_viewer_logger_names();
        create_console_loggers();
        set_sink_level(0, spdlog::level::err);
        return run(args);
    } catch (const NoCollection& error) {
        std::cerr << "error: " << error.what() << std::endl;
        return kNoCollection;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << std::endl;
        return 1;
    }
}
