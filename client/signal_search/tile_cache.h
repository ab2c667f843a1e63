#pragma once
// Decoded level-0 tiles shared by the search's workers: neighbouring strips and windows
// read the same tiles, and each is decoded once while it stays among the most recently
// used. A tile being decoded by one worker is waited for by the others. The cache holds at
// most `capacity` tiles besides those that workers still hold.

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
    // Shared with the workers waiting for it, so that eviction cannot pull it from under them.
    struct Slot {
        bool ready = false;
        std::shared_ptr<const Level0Tile> tile;
        std::exception_ptr error;
    };
    struct Entry {
        std::shared_ptr<Slot> slot;
        std::list<Key>::iterator use;
    };

    void evict_locked();

    const Level0TileSource& source_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::map<Key, Entry> entries_;
    std::list<Key> uses_;  // most recent first
};

}  // namespace telmora
