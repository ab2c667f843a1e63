#pragma once
// Decoded level-0 tiles shared by the search's workers: neighbouring strips and windows
// read the same tiles, and each is decoded once while a worker still holds it or it is
// among the `capacity` most recently used. A tile being decoded by one worker is waited
// for by the others. Memory: the tiles the workers hold, and `capacity` more at most.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "client/signal_search/level0_tile_source.h"

namespace telmora {

class TileCache {
public:
    TileCache(const Level0TileSource& source, std::size_t capacity);

    // The tile (null where the index has none); throws what the source throws, to every
    // worker that asked for the tile while it was being read.
    std::shared_ptr<const Level0Tile> get(std::int64_t ti, std::int64_t fi);

private:
    using Key = std::pair<std::int64_t, std::int64_t>;
    // Shared with the workers waiting for it, so that pruning cannot pull it from under them.
    struct Slot {
        bool ready = false;
        bool absent = false;  // the index has no tile there
        std::weak_ptr<const Level0Tile> tile;
        std::exception_ptr error;
    };

    void keep_recent_locked(const Key& key, std::shared_ptr<const Level0Tile> tile);
    void prune_locked();

    const Level0TileSource& source_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::map<Key, std::shared_ptr<Slot>> slots_;
    std::list<std::pair<Key, std::shared_ptr<const Level0Tile>>> recent_;  // most recent first
};

}  // namespace telmora
