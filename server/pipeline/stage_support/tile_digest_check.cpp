/*
 * Verifies stored tiles by reading their spans from the data files and comparing BLAKE3 digests
 * with the expected ones. The spans are ordered by file and offset, the files are opened up front,
 * and workers then draw positions from one shared counter. The failure that run reports is the
 * first in that order, not in time, and its position also tells the workers where to stop.
 */
#include "server/pipeline/stage_support/tile_digest_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "common/owned_descriptor.h"
#include "common/regular_file.h"
#include "common/storage/hashing.h"
#include "common/storage/tile_byte_range.h"

namespace telmora {

namespace {

struct DataFile {
    OwnedDescriptor fd;
    std::string path;
    std::uint64_t length = 0;
};

// Reads `size` bytes at `start`; the count read (less only at the end of the file or on an error).
std::uint64_t read_at(int fd, std::uint64_t start, std::uint64_t size, std::uint8_t* out) {
    std::uint64_t done = 0;
    while (done < size) {
        // pread takes its own offset, so workers can share a descriptor without moving each
        // other's position.
        const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(start + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::uint64_t>(got);
    }
    return done;
}

}  // namespace

TileDigestCheck::TileDigestCheck(std::function<std::string(std::uint64_t)> pathOf, std::size_t threads)
    : pathOf_(std::move(pathOf)),
      threads_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())) {}

TileDigestCheck::Outcome TileDigestCheck::run(const std::vector<TileSpan>& tiles, const std::atomic<bool>* stop) const {
    // Data-file order: each file is read front to back, the cores sharing its tiles.
    std::vector<std::size_t> order(tiles.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A stable sort keeps equal spans in the caller's order, so which of them is reported does not
    // vary.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return tiles[a].file != tiles[b].file ? tiles[a].file < tiles[b].file : tiles[a].start < tiles[b].start;
    });

    std::mutex failureMutex;
    Outcome failure;
    // Position in `order` of the earliest failure found so far: no tile from there on is read.
    std::atomic<std::size_t> firstFailure{std::numeric_limits<std::size_t>::max()};
    const auto fail = [&](std::size_t at, Problem problem, std::string path = {}, std::string detail = {},
                          std::uint64_t bytesRead = 0) {
        const std::lock_guard lock(failureMutex);
        // A failure at position 7 is replaced by one found later at 5, but not the other way
        // round.
        if (at >= firstFailure.load()) return;
        failure.problem = problem;
        failure.tile = order[at];
        failure.path = std::move(path);
        failure.detail = std::move(detail);
        failure.bytesRead = bytesRead;
        firstFailure.store(at);
    };

    std::map<std::uint64_t, DataFile> files;
    for (std::size_t at = 0; at < order.size(); ++at) {
        const std::uint64_t number = tiles[order[at]].file;
        if (files.count(number) != 0) continue;
        DataFile data;
        data.path = pathOf_(number);
        data.fd = OwnedDescriptor(open_regular_file_descriptor(data.path, O_RDONLY));
        if (data.fd.get() < 0) {
            // This file and later ones stay out of the map; workers never look them up, as they
            // turn back at this position.
            fail(at, Problem::Open, data.path, std::strerror(errno));
            break;  // the tiles before this file are still checked
        }
        data.length = open_file_length(data.fd.get(), data.path);
        ::posix_fadvise(data.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        files.emplace(number, std::move(data));
    }

    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        std::vector<std::uint8_t> buffer;
        for (;;) {
            const std::size_t at = next.fetch_add(1);
            // Positions are handed out in ascending order, so all those below the one refused here
            // have already gone to some worker, and leaving skips no earlier tile.
            if (at >= order.size() || at >= firstFailure.load()) return;
            if (stop != nullptr && stop->load()) {
                fail(at, Problem::Stopped);
                return;
            }
            const TileSpan& tile = tiles[order[at]];
            // The map no longer changes once workers run, so it is read without a lock.
            const DataFile& data = files.at(tile.file);
            // Tested before the buffer is resized, so a span refused here causes neither an
            // allocation nor a read.
            if (std::string problem = tile_range_problem(data.path, tile.start, tile.size, data.length);
                !problem.empty()) {
                fail(at, Problem::Range, data.path, std::move(problem));
                return;
            }
            buffer.resize(tile.size);
            const std::uint64_t got = read_at(data.fd.get(), tile.start, tile.size, buffer.data());
            if (got != tile.size) {
                fail(at, Problem::Read, data.path, {}, got);
                return;
            }
            Bytes32 digest{};
            blake3_hash(buffer.data(), buffer.size(), digest);
            if (hash_differs(digest, tile.hash)) {
                fail(at, Problem::Mismatch, data.path);
                return;
            }
        }
    };
    {
        // The calling thread works too: 3 tiles and 8 threads give 2 helpers plus the caller. An
        // empty list still counts as 1, which keeps count - 1 below from wrapping around.
        const std::size_t count = std::min(threads_, std::max<std::size_t>(order.size(), 1));
        std::vector<std::jthread> workers;
        workers.reserve(count - 1);
        for (std::size_t i = 1; i < count; ++i) workers.emplace_back(work);
        work();
    }
    // The helpers were joined at the end of the block above, so the result needs no lock here.
    return failure;
}

}  // namespace telmora
