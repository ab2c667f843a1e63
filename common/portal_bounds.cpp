/*
 * Writes a region as display text and builds one from a collection record's extent.
 */
#include "common/portal_bounds.h"

#include <locale>
#include <sstream>

#include "common/storage/tmc_metadata.h"

namespace telmora_plugins {

std::string PortalBounds::to_string() const {
    std::ostringstream out;
    // Keeps a global locale from adding digit grouping or another decimal mark.
    out.imbue(std::locale::classic());
    out << freq_min << "-" << freq_max << " Hz x " << time_min << "-" << time_max << " Sec x " << power_min << "-"
        << power_max << " dB";
    return out.str();
}

}  // namespace telmora_plugins

namespace telmora {

PortalBounds to_portal_bounds(const Bounds& bounds) {
    // Time goes first here, though the text above starts with frequency.
    return PortalBounds(bounds.time.min, bounds.time.max, bounds.freq.min, bounds.freq.max, bounds.power.min,
                        bounds.power.max);
}

}  // namespace telmora
