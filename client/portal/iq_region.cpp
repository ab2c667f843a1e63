/*
 * Renders a tile rectangle as one line of text, frequency range before time range.
 */
#include "client/portal/iq_region.h"

#include <fmt/format.h>

namespace telmora {

std::string IQRegion::to_string() const {
    return fmt::format("Freq: {}-{} @ fes {} channel {}. Time: {}-{}", fi_from, fi_to, unsigned{fes}, unsigned{ci},
                       ti_from, ti_to);
}

}  // namespace telmora
