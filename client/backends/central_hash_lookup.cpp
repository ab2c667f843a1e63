/*
 * Keeps one process-wide lookup function behind a mutex and calls it with that mutex held, so a
 * lookup that itself installed or queried a source would lock the mutex twice.
 */
#include "client/backends/central_hash_lookup.h"

#include <mutex>

namespace telmora {

namespace {

struct Source {
    std::mutex mutex;
    CentralHashSource lookup;
};

Source& source() {
    static Source shared;
    return shared;
}

}  // namespace

void set_central_hash_source(CentralHashSource lookup) {
    std::lock_guard lock(source().mutex);
    source().lookup = std::move(lookup);
}

CentralHash query_public_central_hash(const std::string& uuid, const std::string& basename) {
    std::lock_guard lock(source().mutex);
    if (!source().lookup) return {};
    return {true, source().lookup(uuid, basename)};
}

}  // namespace telmora
