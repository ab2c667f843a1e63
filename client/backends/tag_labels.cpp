#include "client/backends/tag_labels.h"

#include <exception>

#include "common/config.h"

namespace telmora {

std::int64_t label_index(std::size_t count, std::int64_t index) {
    const auto n = static_cast<std::int64_t>(count);
    if (index >= 0 && index < n) return index;
    return n - 1;
}

std::string label_for_index(const std::vector<PrimaryLabel>& labels, std::int64_t primary_id) {
    const std::int64_t i = label_index(labels.size(), primary_id);
    if (i < 0) return "--";
    return labels[static_cast<std::size_t>(i)].name;
}

std::string secondary_label_for_index(const std::vector<PrimaryLabel>& labels, std::int64_t primary_id,
                                      std::int64_t secondary_id) {
    const std::int64_t p = label_index(labels.size(), primary_id);
    if (p < 0) return "--";
    const auto& secondary = labels[static_cast<std::size_t>(p)].secondary_labels;
    const std::int64_t s = label_index(secondary.size(), secondary_id);
    if (s < 0) return "--";
    return secondary[static_cast<std::size_t>(s)].name;
}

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
