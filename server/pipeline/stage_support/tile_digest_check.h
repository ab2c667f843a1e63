#pragma once
// Reads tiles back from their data files and compares each one's BLAKE3 digest with the
// digest its index record holds, on every core: the tiles are taken in data-file order
// (one pass over each file), each read with its own positioned read. The check ends at the
// first tile that fails; every tile before it in that order has been read and found good.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/storage/hex.h"

namespace telmora {

// Where an index record puts a tile's bytes, and the digest they must have.
struct TileSpan {
    std::uint64_t file = 0;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    Bytes32 hash{};
};

class TileDigestCheck {
public:
    enum class Problem {
        None,
        Open,      // a data file could not be opened (`path`, `detail` the system's text)
        Range,     // a record points outside its data file (`detail` names the range)
        Read,      // fewer bytes arrived than the record names (`detail` the count read)
        Mismatch,  // the bytes' digest differs from the record's
        Stopped,   // a stop request ended the check before every tile was read
    };
    struct Outcome {
        Problem problem = Problem::None;
        // Position in the caller's list of the tile that failed.
        std::size_t tile = 0;
        std::string path;
        std::string detail;
        std::uint64_t bytesRead = 0;
        explicit operator bool() const { return problem == Problem::None; }
    };

    // `pathOf` names the data file of a file number; threads 0 takes one per core.
    explicit TileDigestCheck(std::function<std::string(std::uint64_t)> pathOf, std::size_t threads = 0);

    // Checks every tile of `tiles`; `stop`, when given, is polled before every tile.
    Outcome run(const std::vector<TileSpan>& tiles, const std::atomic<bool>* stop = nullptr) const;

private:
    std::function<std::string(std::uint64_t)> pathOf_;
    std::size_t threads_;
};

}  // namespace telmora
