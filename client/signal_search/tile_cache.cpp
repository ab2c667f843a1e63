/*
 * Shares decoded tiles between workers, so that one loads a tile while others asking for it wait.
 * A slot refers to its tile weakly; the tile lives as long as a worker or the list of recent tiles
 * holds it, and is loaded again after that. The mutex guards the slots and the list.
 */
#include "client/signal_search/tile_cache.h"

#include <algorithm>

namespace telmora {

TileCache::TileCache(const Level0TileSource& source, std::size_t capacity) : source_(source), capacity_(capacity) {}

std::shared_ptr<const Level0Tile> TileCache::get(std::int64_t ti, std::int64_t fi) {
    const Key key{ti, fi};
    std::unique_lock lock(mutex_);
    std::shared_ptr<Slot>& place = slots_[key];
    if (place) {
        // Copied because waiting releases the mutex, and the map entry may be replaced or erased
        // meanwhile.
        const std::shared_ptr<Slot> slot = place;
        ready_.wait(lock, [&] { return slot->ready; });
        if (slot->error) std::rethrow_exception(slot->error);
        if (slot->absent) return nullptr;
        if (auto tile = slot->tile.lock()) {
            keep_recent_locked(key, tile);
            return tile;
        }
        // Let go of by every worker and the recent ones: read again.
    }
    auto slot = std::make_shared<Slot>();
    slots_[key] = slot;
    // Loading runs unlocked so that other tiles can be served; the unready slot already in the map
    // makes callers for this one wait.
    lock.unlock();

    std::shared_ptr<const Level0Tile> tile;
    std::exception_ptr error;
    try {
        tile = source_.load(ti, fi);
    } catch (...) {
        // Kept rather than thrown at once, since the waiters must still be woken.
        error = std::current_exception();
    }

    lock.lock();
    slot->tile = tile;
    slot->absent = !tile && !error;
    slot->error = error;
    slot->ready = true;
    if (tile) keep_recent_locked(key, tile);
    prune_locked();
    ready_.notify_all();
    if (error) std::rethrow_exception(error);
    return tile;
}

void TileCache::keep_recent_locked(const Key& key, std::shared_ptr<const Level0Tile> tile) {
    const auto found = std::find_if(recent_.begin(), recent_.end(), [&](const auto& entry) { return entry.first == key; });
    if (found != recent_.end()) recent_.erase(found);
    recent_.emplace_front(key, std::move(tile));
    while (recent_.size() > capacity_) recent_.pop_back();
}

void TileCache::prune_locked() {
    // Slots of tiles no one holds any more only take up the map; absent tiles and failures stay known.
    if (slots_.size() <= 4 * capacity_ + 64) return;
    for (auto it = slots_.begin(); it != slots_.end();) {
        const Slot& slot = *it->second;
        // A slot still loading has no tile either, so ready is tested too.
        const bool spent = slot.ready && !slot.absent && !slot.error && slot.tile.expired();
        it = spent ? slots_.erase(it) : std::next(it);
    }
}

}  // namespace telmora
