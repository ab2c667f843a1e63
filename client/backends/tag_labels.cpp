/*
 * Copies the label list out of the published configuration, so a caller's list is unaffected by a
 * configuration published later.
 */
#include "client/backends/tag_labels.h"

#include <exception>

#include "common/config.h"

namespace telmora {

std::vector<PrimaryLabel> current_tag_labels() {
    try {
        const auto config = Config::config_struct();
        if (config && config->strings) return config->strings->tag_dialog.tag_labels;
    } catch (const std::exception&) {
        // No configuration published: no catalogue.
    }
    return {};
}

}  // namespace telmora
