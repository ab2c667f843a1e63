// Tile assembly of the spectral portal over a local data directory: an 8x8 grid of noisy
// 1024 x 1024 tiles read through the local backend client. Per tile, the assembler (request
// to commit) is compared with a peer measured in the same run on one thread: the same
// bytes read through the same client and both pictures of each tile decoded with
// cv::imdecode. Then, for two display sizes at the lowest, a middle and the highest zoom
// level, the time of one assembly and of one display request (dilation and warp).
// Every timed assembly decodes its tiles: the assembler keeps a plane that already holds
// the tiles of a request, so timed requests never follow one for the same tiles, and the
// tiles each one decoded are counted and printed.
//
//   build/bench/bench_portal [repeats (5)]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "client/backends/local_backend_client.h"
#include "client/portal/tms_assembler.h"
#include "client/portal/view_fitting.h"
#include "common/config.h"
#include "common/storage/spectrogram_tile_table.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/spectrogram_collection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace {

using namespace telmora;
using Clock = std::chrono::steady_clock;

constexpr int kGrid = 8;
constexpr int kTileSide = 1024;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void wait_for(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (Clock::now() > deadline) throw std::runtime_error("an assembly did not finish within 120 s");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

struct Assembly {
    double ms = 0.0;           // from request to commit
    std::int64_t decoded = 0;  // tiles decoded for it
};

// Asks for `view` and waits for its plane.
Assembly assemble(TMSAssembler& assembler, const PortalBounds& view) {
    const std::int64_t before = assembler.assemblies();
    const std::int64_t decoded_before = assembler.tiles_decoded_total();
    const auto start = Clock::now();
    assembler.request_portal_bounds(view);
    wait_for([&] { return assembler.assemblies() > before; });
    return {ms_since(start), assembler.tiles_decoded_total() - decoded_before};
}

// The view shortened in time by a hundredth of its span: a view ending on a tile edge
// would take one more tile row.
PortalBounds shortened(const PortalBounds& view) {
    const double cut = (view.time_max - view.time_min) * 0.01;
    return PortalBounds(view.time_min, view.time_max - cut, view.freq_min, view.freq_max, view.power_min,
                        view.power_max);
}

// Half `half` (0 or 1) of the view in time, shortened.
PortalBounds time_half(const PortalBounds& view, int half) {
    const double span = (view.time_max - view.time_min) / 2.0;
    const double start = view.time_min + half * span;
    return shortened(PortalBounds(start, start + span, view.freq_min, view.freq_max, view.power_min, view.power_max));
}

// The same view centred at a time and frequency zoom of `zoom` on a display of `size`.
PortalBounds centred_view(const TMCMetadata& record, cv::Size size, int zoom) {
    const Bounds& extent = record.bounds;
    const double time_tiles = std::ceil(static_cast<double>(size.height) / kTileSide);
    const double freq_tiles = std::ceil(static_cast<double>(size.width) / kTileSide);
    const double time_span = std::min(time_tiles * std::ldexp(record.gridSec, zoom), extent.time.max - extent.time.min);
    const double freq_span = std::min(freq_tiles * std::ldexp(record.gridHz, zoom), extent.freq.max - extent.freq.min);
    const double time_mid = (extent.time.min + extent.time.max) / 2.0;
    const double freq_mid = (extent.freq.min + extent.freq.max) / 2.0;
    return shortened(PortalBounds(time_mid - time_span / 2.0, time_mid + time_span / 2.0, freq_mid - freq_span / 2.0,
                                  freq_mid + freq_span / 2.0, extent.power.min, extent.power.max));
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    test::register_test_loggers();
    test::TempDir share;
    ::setenv("TELMORA_SHARE", share.path().c_str(), 1);
    Config::create_instance();

    test::TempDir data;
    test::SpectrogramCollectionOptions options;
    options.noise_db = 3.0;
    const auto made = test::write_spectrogram_collection(data.path() / "public", kGrid, kGrid, kTileSide, options);
    LocalBackendConfig config;
    config.name = "bench";
    config.data_directory = data.path().string();
    config.check_data_hash = false;
    auto client = std::make_shared<LocalBackendClient>(std::make_shared<test::MockAuthenticator>("bench"), config);
    client->query_tmcs();
    wait_for([&] { return client->get_query_state() != BaseBackendClient::kQueryRunning; });
    if (!client->load_collection(std::make_shared<CollectionROI>(made.basename, PortalBounds()))) return 1;
    wait_for([&] { return client->get_load_state() == BaseBackendClient::kLoadFinished ||
                          client->get_load_state() == BaseBackendClient::kLoadFailed; });
    if (client->get_load_state() != BaseBackendClient::kLoadFinished) {
        std::cerr << "the collection could not be loaded\n";
        return 1;
    }
    const TMCMetadata& record = *made.record;
    const Bounds& extent = record.bounds;
    const PortalBounds whole(extent.time.min, extent.time.max, extent.freq.min, extent.freq.max, extent.power.min,
                             extent.power.max);

    // Assembly per tile: the two halves of the grid in time at zoom 0 in turn (a display of
    // 8 tiles per axis), 32 tiles each, so that every assembly decodes all of its tiles.
    // Between assemblies the plane is taken on a small display, as a portal would. Both
    // planes are filled once before timing (a portal reuses them from view to view); the
    // assembler and the peer then take turns over the same half, so that both see the same
    // machine load.
    const cv::Size full(kGrid * kTileSide, kGrid * kTileSide);
    const cv::Size small(480, 400);
    const std::int64_t half_tiles = kGrid * kGrid / 2;
    auto area = std::make_shared<DisplayArea>(small, small);
    const auto index = client->get_metadata(made.basename);
    std::vector<std::uint8_t> bytes;
    double assemble_ms = 0.0;
    std::int64_t assembled_tiles = 0;
    double peer_ms = 0.0;
    std::int64_t peer_tiles = 0;
    {
        TMSAssembler assembler(client, made.basename, full, "bench");
        for (int r = -2; r < 2 * repeats; ++r) {
            const int half = (r + 2) % 2;
            assembler.set_display_size(full.width, full.height);
            const Assembly done = assemble(assembler, time_half(whole, half));
            if (assembler.time_zoom() != 0 || assembler.freq_zoom() != 0 || assembler.tiles_unavailable() != 0 ||
                assembler.tiles_used() != half_tiles || done.decoded != half_tiles) {
                std::cerr << fmt::format("half {} of the grid: {} tiles decoded at zoom {},{}, not {} at zoom 0\n",
                                         half, done.decoded, assembler.time_zoom(), assembler.freq_zoom(), half_tiles);
                return 1;
            }
            assembler.set_display_size(small.width, small.height);
            assembler.request_display_area(time_half(whole, half), area);
            if (r < 0) continue;
            assemble_ms += done.ms;
            assembled_tiles += done.decoded;

            // The peer: the same level-0 tiles read through the same client, both pictures decoded.
            const auto peer_start = Clock::now();
            for (const auto& entry : *index) {
                const bool in_half = (entry->ti - test::kFirstTimeIndex) / (kGrid / 2) == half;
                if (entry->tz != 0 || entry->fz != 0 || !in_half) continue;
                bytes.clear();
                client->get_tms(made.basename, entry, bytes);
                const fb::SpectrogramTile* tile = verified_spectrogram_tile(bytes.data(), bytes.size());
                if (tile == nullptr) return 1;
                const cv::Mat peak(1, static_cast<int>(tile->peakImage()->size()), CV_8UC1,
                                   const_cast<std::uint8_t*>(tile->peakImage()->data()));
                const cv::Mat mask(1, static_cast<int>(tile->maskImage()->size()), CV_8UC1,
                                   const_cast<std::uint8_t*>(tile->maskImage()->data()));
                const cv::Mat decoded_peak = cv::imdecode(peak, cv::IMREAD_UNCHANGED);
                const cv::Mat decoded_mask = cv::imdecode(mask, cv::IMREAD_UNCHANGED);
                if (decoded_peak.rows != kTileSide || decoded_mask.rows != kTileSide) return 1;
                ++peer_tiles;
            }
            peer_ms += ms_since(peer_start);
        }
        assembler.request_stop();
        assembler.join();
    }
    const double per_tile = assemble_ms / static_cast<double>(assembled_tiles);
    const double peer_per_tile = peer_ms / static_cast<double>(peer_tiles);
    std::cout << fmt::format("assemble {:.2f} ms/tile ({} tiles decoded), imdecode peer {:.2f} ms/tile ({} tiles), "
                             "ratio {:.2f}",
                             per_tile, assembled_tiles, peer_per_tile, peer_tiles, per_tile / peer_per_tile)
              << std::endl;

    // Views of two display sizes at three levels, centred in the collection. Time runs
    // down the display, frequency across it. Before each timed assembly the assembler shows
    // the view of another zoom level, whose tiles are not the timed view's. An assembler per
    // level, so that the first request of a level is never the last one of the level before.
    for (const cv::Size size : {cv::Size(480, 400), cv::Size(1920, 1080)}) {
        const int max_zoom = static_cast<int>(std::min(record.maxTimeZoom, record.maxFreqZoom));
        std::set<int> zooms{0, (max_zoom + 1) / 2, max_zoom};
        for (const int zoom : zooms) {
            TMSAssembler assembler(client, made.basename, size, "view");
            const PortalBounds view = centred_view(record, size, zoom);
            const PortalBounds other = centred_view(record, size, zoom == max_zoom ? 0 : max_zoom);
            auto shown = std::make_shared<DisplayArea>(size, size);
            double assembly_ms = 0.0;
            double display_ms = 0.0;
            std::int64_t decoded = 0;
            for (int r = -2; r < repeats; ++r) {
                // Shown like any view: a plane buffer hands out a committed plane only after it was drawn.
                assemble(assembler, other);
                assembler.request_display_area(adjust_bounds(other, record), shown);
                const Assembly done = assemble(assembler, view);
                if (done.decoded != assembler.tiles_used() || done.decoded == 0) {
                    std::cerr << fmt::format("a view decoded {} of its {} tiles\n", done.decoded,
                                             assembler.tiles_used());
                    return 1;
                }
                const PortalBounds adjusted = adjust_bounds(view, record);
                const auto drawn = Clock::now();
                assembler.request_display_area(adjusted, shown);
                if (r >= 0) {
                    assembly_ms += done.ms;
                    display_ms += ms_since(drawn);
                    decoded += done.decoded;
                }
                if (!shown->has_data) {
                    std::cerr << "a view was not drawn\n";
                    return 1;
                }
            }
            std::cout << fmt::format("view {}x{} zoom {},{}: {} tiles decoded per assembly, {:.1f} ms per assembly, "
                                     "{:.2f} ms per display request",
                                     size.width, size.height, assembler.time_zoom(), assembler.freq_zoom(),
                                     decoded / repeats, assembly_ms / repeats, display_ms / repeats)
                      << std::endl;
            assembler.request_stop();
            assembler.join();
        }
    }
    client->request_stop();
    client->join_load_collection_worker();
    Config::release_instance();
    return 0;
}
