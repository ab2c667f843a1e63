/*
 * Guards the request's error text with a mutex, so that one thread can set it while another takes
 * a copy.
 */
#include "client/backends/collection_roi.h"

namespace telmora {

CollectionROI::CollectionROI(const std::string& collection_id_, const PortalBounds& bounds_)
    : collection_id(collection_id_), bounds(bounds_) {}

std::string CollectionROI::get_error() const {
    std::lock_guard lock(error_mutex_);
    return error_;
}

void CollectionROI::set_error(const std::string& text) {
    std::lock_guard lock(error_mutex_);
    if (&text != &error_) error_ = text;
}

}  // namespace telmora
