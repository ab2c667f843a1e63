// Writes a finished spectrogram collection of a known pattern into DIR/public, for demos,
// the assembler tool and benchmarks:
//   make_test_collection --out DIR [--grid 4x4] [--tile 256] [--noise] [--drop A:C,...] [--step DB]
// Level-0 tile (a, c), time row a and frequency column c of a ROWSxCOLUMNS grid, holds
// (COLUMNS * a + c) * DB dB, 10 dB more on its diagonal; --noise adds a fixed 0-3 dB to every
// pixel; --drop keeps the named level-0 tiles in the index but makes their bytes unusable.
// Prints the collection's name and extent, or "error: TEXT" and exits with 1.

#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <cxxopts.hpp>
#include <fmt/format.h>

#include "common/logging.h"
#include "common/whole_number.h"
#include "tests/support/spectrogram_collection.h"

using namespace telmora;

namespace {

constexpr double kNoiseDb = 3.0;

int parse_int(const std::string& text, const std::string& what) {
    const std::optional<int> value = whole_int(text);
    if (!value) throw std::runtime_error(fmt::format("{} is not a whole number: {}", what, text));
    return *value;
}

// "RxC" as the grid's rows and columns.
std::pair<int, int> parse_grid(const std::string& text) {
    const auto x = text.find('x');
    if (x == std::string::npos) throw std::runtime_error(fmt::format("--grid needs ROWSxCOLUMNS, not {}", text));
    return {parse_int(text.substr(0, x), "--grid rows"), parse_int(text.substr(x + 1), "--grid columns")};
}

// "A:C,A:C,..." as level-0 tiles (time row, frequency column).
std::vector<std::pair<int, int>> parse_drops(const std::string& text) {
    std::vector<std::pair<int, int>> tiles;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto colon = item.find(':');
        if (colon == std::string::npos) throw std::runtime_error(fmt::format("--drop needs ROW:COLUMN items, not {}", item));
        tiles.emplace_back(parse_int(item.substr(0, colon), "--drop row"), parse_int(item.substr(colon + 1), "--drop column"));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return tiles;
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("make_test_collection", "Writes a finished test collection of a known power pattern");
    options.add_options()("out", "Data directory; the collection goes into its public folder", cxxopts::value<std::string>())(
        "grid", "Tiles as ROWSxCOLUMNS (time x frequency)", cxxopts::value<std::string>()->default_value("4x4"))(
        "tile", "Tile side in pixels", cxxopts::value<std::string>()->default_value("256"))(
        "noise", "Add a fixed 0-3 dB noise to every pixel")(
        "drop", "Level-0 tiles ROW:COLUMN,... whose bytes are made unusable", cxxopts::value<std::string>())(
        "step", "dB per grid cell", cxxopts::value<std::string>()->default_value("5"))("h,help", "Print usage");
    try {
        const auto args = options.parse(argc, argv);
        if (args.count("help")) {
            std::cout << options.help() << std::endl;
            return 0;
        }
        if (!args.count("out")) throw std::runtime_error("--out DIR is required");
        const auto [rows, columns] = parse_grid(args["grid"].as<std::string>());
        const int tile_side = parse_int(args["tile"].as<std::string>(), "--tile");
        test::SpectrogramCollectionOptions settings;
        const std::string step = args["step"].as<std::string>();
        const std::optional<double> db_per_cell = whole_double(step);
        if (!db_per_cell) throw std::runtime_error(fmt::format("--step is not a number: {}", step));
        settings.db_per_cell = *db_per_cell;
        if (args.count("noise")) settings.noise_db = kNoiseDb;
        if (args.count("drop")) settings.spoiled_tiles = parse_drops(args["drop"].as<std::string>());

        // The builders log through the engine's named loggers; only their errors are shown.
        add_engine_logger_names();
        create_console_loggers();
        set_sink_level(0, spdlog::level::err);
        const std::filesystem::path public_dir = std::filesystem::path(args["out"].as<std::string>()) / "public";
        const auto made = test::write_spectrogram_collection(public_dir, rows, columns, tile_side, settings);
        const Bounds& extent = made.record->bounds;
        std::cout << fmt::format("collection={} dir={} grid={}x{} tile={} zoom={},{} time={}:{} freq={}:{} power={}:{}",
                                 made.basename, public_dir.string(), rows, columns, tile_side, made.record->maxTimeZoom,
                                 made.record->maxFreqZoom, extent.time.min, extent.time.max, extent.freq.min,
                                 extent.freq.max, extent.power.min, extent.power.max)
                  << std::endl;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << std::endl;
        return 1;
    }
}
