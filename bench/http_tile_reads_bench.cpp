// Throughput of the HTTP backend's tile reads over TLS with hash checks on, next to
// one curl run fetching the same byte ranges from the same server (one URL and range
// per tile, connections reused by curl). Both read from a lighttpd on 127.0.0.1.
//
//   build/bench/http_tile_reads_bench [tiles (3000)] [tile bytes (10240)] [repeats (3)]

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/backends/http_authenticator.h"
#include "client/backends/http_backend_client.h"
#include "tests/support/finalized_collection.h"
#include "tests/support/lighttpd_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

// Times the reading of every tile of a generated collection through the HTTP client, then has one
// curl process fetch the same ranges from the same local server. The collection is written first,
// since the server is started on its folder and both readers take names and ranges from it. The
// client runs before curl, one tile per call. Success depends on the tiles and on curl's exit
// status, not on the speeds.
int main(int argc, char** argv) {
    using namespace telmora;
    const auto argument = [&](int index, int fallback) { return argc > index ? std::stoi(argv[index]) : fallback; };
    const int tiles = argument(1, 3000);
    const int tile_bytes = argument(2, 10240);
    const int repeats = argument(3, 3);

    test::register_test_loggers();
    // Checked before anything is generated, so a machine without the server fails at once.
    if (!test::LighttpdPeer::available()) {
        std::cerr << "lighttpd with mod-openssl is not installed\n";
        return 1;
    }
    // Declared ahead of the peer and the client, so it is destroyed after them and the folder
    // outlives the server that serves it.
    test::TempDir public_dir;
    const auto collection = test::write_finalized_collection(public_dir.path(), 1, false, tiles,
                                                             static_cast<std::uint64_t>(tile_bytes));
    test::LighttpdPeer peer(public_dir.path());

    const HttpBackendConfig config(true, "127.0.0.1", peer.https_port(), peer.ca_file().string(), true, 30000);
    HttpBackendClient client(std::make_shared<HttpAuthenticator>(config.host_port), config);
    std::uint64_t bytes = 0;
    int empty = 0;
    std::vector<std::uint8_t> out;
    // The client and its configuration exist by now, so their construction is not part of the
    // time.
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; ++r) {
        for (const auto& tile : collection.tiles) {
            client.get_tms(collection.basename, tile, out);
            bytes += out.size();
            // An empty buffer after the call counts as a failed read; one such tile makes the exit
            // code 1.
            empty += out.empty() ? 1 : 0;
        }
    }
    const double client_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double client_mbps = static_cast<double>(bytes) / 1e6 / client_seconds;

    // curl reads the same ranges, once per repeat, in one process.
    const std::string curl_config = (public_dir.path() / "ranges.curl").string();
    {
        std::ofstream list(curl_config);
        for (int r = 0; r < repeats; ++r) {
            for (const auto& tile : collection.tiles) {
                // HTTP ranges include their last byte, hence the - 1: a tile of 10240 bytes at
                // offset 10240 is asked for as 10240-20479.
                list << fmt::format("url = \"{}/{}-{}.tms\"\nrange = \"{}-{}\"\noutput = \"/dev/null\"\n",
                                    peer.https_url(), collection.basename, tile->file, tile->startBytes,
                                    tile->startBytes + tile->sizeBytes - 1);
            }
        }
    }
    const std::string command =
        fmt::format("curl -s --fail --cacert '{}' -K '{}'", peer.ca_file().string(), curl_config);
    // Curl's time includes starting the shell and the process and reading the list, costs the
    // client's figure does not have.
    const auto curl_start = std::chrono::steady_clock::now();
    const int curl_status = std::system(command.c_str());
    const double curl_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - curl_start).count();
    // Derived from the tile sizes, not counted, as curl discards what it receives. For 3000 tiles
    // of 10240 bytes and 3 repeats that is 92160000 bytes, or 92.16 MB.
    std::uint64_t curl_bytes = 0;
    for (const auto& tile : collection.tiles) curl_bytes += tile->sizeBytes;
    curl_bytes *= static_cast<std::uint64_t>(repeats);
    const double curl_mbps = static_cast<double>(curl_bytes) / 1e6 / curl_seconds;

    std::cout << fmt::format("client: tiles={} bytes={} empty={} seconds={:.3f} MBps={:.1f}\n",
                             collection.tiles.size() * static_cast<std::size_t>(repeats), bytes, empty,
                             client_seconds, client_mbps);
    std::cout << fmt::format("curl:   status={} bytes={} seconds={:.3f} MBps={:.1f}\n", curl_status, curl_bytes,
                             curl_seconds, curl_mbps);
    std::cout << fmt::format("ratio client/curl: {:.2f}\n", client_mbps / curl_mbps);
    return empty == 0 && curl_status == 0 ? 0 : 1;
}
