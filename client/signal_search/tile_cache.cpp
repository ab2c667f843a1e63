#include "client/signal_search/tile_cache.h"

namespace telmora {

TileCache::TileCache(const Level0TileSource& source, std::size_t capacity) : source_(source), capacity_(capacity) {}

std::shared_ptr<const Level0Tile> TileCache::get(std::int64_t ti, std::int64_t fi) {
    const Key key{ti, fi};
    std::unique_lock lock(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) {
        uses_.splice(uses_.begin(), uses_, found->second.use);
        const std::shared_ptr<Slot> slot = found->second.slot;
        ready_.wait(lock, [&] { return slot->ready; });
        if (slot->error) std::rethrow_exception(slot->error);
        return slot->tile;
    }
    uses_.push_front(key);
    const auto slot = std::make_shared<Slot>();
    entries_[key] = Entry{slot, uses_.begin()};
    lock.unlock();

    std::shared_ptr<const Level0Tile> tile;
    std::exception_ptr error;
    try {
        tile = source_.load(ti, fi);
    } catch (...) {
        error = std::current_exception();
    }

    lock.lock();
    slot->tile = tile;
    slot->error = error;
    slot->ready = true;
    ready_.notify_all();
    evict_locked();
    if (error) std::rethrow_exception(error);
    return tile;
}

void TileCache::evict_locked() {
    // Slots still being read stay, so that a second reader waits rather than reads again.
    auto use = uses_.end();
    while (entries_.size() > capacity_ && use != uses_.begin()) {
        --use;
        auto entry = entries_.find(*use);
        if (!entry->second.slot->ready) continue;
        entries_.erase(entry);
        use = uses_.erase(use);
    }
}

}  // namespace telmora
