#include "common/tag_label_names.h"

namespace telmora {

namespace {

constexpr const char* kNoLabel = "--";

std::int64_t position_in(std::size_t size, std::int64_t index) {
    if (size == 0) return -1;
    const auto count = static_cast<std::int64_t>(size);
    return index >= 0 && index < count ? index : count - 1;
}

}  // namespace

std::int64_t primary_label_position(const Strings& strings, std::int64_t primary_id) {
    return position_in(strings.tag_dialog.tag_labels.size(), primary_id);
}

std::int64_t secondary_label_position(const Strings& strings, std::int64_t primary_id, std::int64_t secondary_id) {
    const std::int64_t primary = primary_label_position(strings, primary_id);
    if (primary < 0) return -1;
    const auto& secondaries = strings.tag_dialog.tag_labels[static_cast<std::size_t>(primary)].secondary_labels;
    return position_in(secondaries.size(), secondary_id);
}

std::string primary_label_name(const Strings& strings, std::int64_t primary_id) {
    const std::int64_t primary = primary_label_position(strings, primary_id);
    if (primary < 0) return kNoLabel;
    return strings.tag_dialog.tag_labels[static_cast<std::size_t>(primary)].name;
}

std::string secondary_label_name(const Strings& strings, std::int64_t primary_id, std::int64_t secondary_id) {
    const std::int64_t primary = primary_label_position(strings, primary_id);
    const std::int64_t secondary = secondary_label_position(strings, primary_id, secondary_id);
    if (secondary < 0) return kNoLabel;
    return strings.tag_dialog.tag_labels[static_cast<std::size_t>(primary)]
        .secondary_labels[static_cast<std::size_t>(secondary)]
        .name;
}

}  // namespace telmora
