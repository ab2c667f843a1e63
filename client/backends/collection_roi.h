#pragma once
// A request to open one region of one collection: made by the collections and tags tables,
// taken by a backend client's load_collection, queued by its load worker with an error
// text when the load failed.

#include <mutex>
#include <string>

#include "common/portal_bounds.h"

namespace telmora {

class CollectionROI {
public:
    CollectionROI(const std::string& collection_id, const PortalBounds& bounds);

    std::string get_error() const;
    void set_error(const std::string& text);

    const std::string collection_id;  // collection basename
    PortalBounds bounds;              // the region to show once loaded

private:
    mutable std::mutex error_mutex_;
    std::string error_;  // empty unless the load failed
};

}  // namespace telmora
