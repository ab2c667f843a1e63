/*
 * Turns the label positions stored with a tag into positions and names that exist in the
 * catalogue. Position lookups bring an id into range through one shared rule, and the name lookups
 * index the lists only with positions that came out of it. A secondary id is resolved within the
 * list of the already resolved primary. The overloads taking Strings forward to those taking the
 * bare label list.
 */
#include "common/tag_label_names.h"

namespace telmora {

namespace {

constexpr const char* kNoLabel = "--";

// Keeps a valid index and sends others to the last entry. With size 5, index 2 stays 2, while -1
// and 9 both give 4. The result is -1 only for size 0, which callers must test before indexing.
std::int64_t position_in(std::size_t size, std::int64_t index) {
    if (size == 0) return -1;
    const auto count = static_cast<std::int64_t>(size);
    return index >= 0 && index < count ? index : count - 1;
}

}  // namespace

std::int64_t primary_label_position(const std::vector<PrimaryLabel>& labels, std::int64_t primary_id) {
    return position_in(labels.size(), primary_id);
}

std::int64_t secondary_label_position(const std::vector<PrimaryLabel>& labels, std::int64_t primary_id,
                                      std::int64_t secondary_id) {
    const std::int64_t primary = primary_label_position(labels, primary_id);
    // An empty catalogue has no entry to index, so the -1 must be passed on before the cast to an
    // unsigned size.
    if (primary < 0) return -1;
    return position_in(labels[static_cast<std::size_t>(primary)].secondary_labels.size(), secondary_id);
}

std::string primary_label_name(const std::vector<PrimaryLabel>& labels, std::int64_t primary_id) {
    const std::int64_t primary = primary_label_position(labels, primary_id);
    if (primary < 0) return kNoLabel;
    return labels[static_cast<std::size_t>(primary)].name;
}

std::string secondary_label_name(const std::vector<PrimaryLabel>& labels, std::int64_t primary_id,
                                 std::int64_t secondary_id) {
    const std::int64_t primary = primary_label_position(labels, primary_id);
    const std::int64_t secondary = secondary_label_position(labels, primary_id, secondary_id);
    // This one test covers both indices, because an empty catalogue makes the secondary position
    // -1 as well.
    if (secondary < 0) return kNoLabel;
    return labels[static_cast<std::size_t>(primary)].secondary_labels[static_cast<std::size_t>(secondary)].name;
}

std::int64_t primary_label_position(const Strings& strings, std::int64_t primary_id) {
    return primary_label_position(strings.tag_dialog.tag_labels, primary_id);
}

std::int64_t secondary_label_position(const Strings& strings, std::int64_t primary_id, std::int64_t secondary_id) {
    return secondary_label_position(strings.tag_dialog.tag_labels, primary_id, secondary_id);
}

std::string primary_label_name(const Strings& strings, std::int64_t primary_id) {
    return primary_label_name(strings.tag_dialog.tag_labels, primary_id);
}

std::string secondary_label_name(const Strings& strings, std::int64_t primary_id, std::int64_t secondary_id) {
    return secondary_label_name(strings.tag_dialog.tag_labels, primary_id, secondary_id);
}

}  // namespace telmora
