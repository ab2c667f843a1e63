/*
 * Converts a tag into a map of attribute values, with small helpers that wrap each text, number,
 * range and comment in a shared attribute. tag_to_item first checks the tag's bounds, then
 * converts the comments, and only then writes into the caller's map. Every number travels as
 * decimal text: integers through std::to_string and bounds through set_number_attribute.
 */
#include "client/backends/tag_item.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace telmora {

namespace {

std::shared_ptr<AttributeValue> text(const std::string& value) { return make_attribute(AttributeValue::string(value)); }

std::shared_ptr<AttributeValue> integer(std::int64_t value) {
    return make_attribute(AttributeValue::number(std::to_string(value)));
}

// Votes are written as unsigned numbers.
std::shared_ptr<AttributeValue> votes(std::int64_t value) {
    // The cast changes nothing for counts from zero up; a negative count would wrap, -1 becoming
    // 18446744073709551615. Net votes can be below zero and therefore go through integer().
    return make_attribute(AttributeValue::number(std::to_string(static_cast<std::uint64_t>(value))));
}

std::shared_ptr<AttributeValue> real(double value) {
    // set_number_attribute fills an existing value in place, so an empty attribute is made first.
    auto attribute = make_attribute(AttributeValue());
    set_number_attribute(*attribute, value);
    return attribute;
}

std::shared_ptr<AttributeValue> range(double min, double max) {
    return make_attribute(AttributeValue::map({{"min", real(min)}, {"max", real(max)}}));
}

// Holds the same fields as the TagComment, including the version and net votes that the tag buffer
// does not store for a comment.
std::shared_ptr<AttributeValue> comment_map(const TagComment& comment) {
    return make_attribute(AttributeValue::map({
        {"uuid", text(comment.uuid)},
        {"tag_uuid", text(comment.tag_uuid)},
        {"primary_id", integer(comment.primary_id)},
        {"secondary_id", integer(comment.secondary_id)},
        {"comment", text(comment.comment)},
        {"username", text(comment.username)},
        {"created_at_ms", integer(comment.created_at_ms)},
        {"updated_at_ms", integer(comment.updated_at_ms)},
        {"deleted_at_ms", integer(comment.deleted_at_ms)},
        {"version", integer(comment.version)},
        {"up_votes", votes(comment.up_votes)},
        {"down_votes", votes(comment.down_votes)},
        {"net_votes", integer(comment.net_votes)},
    }));
}

}  // namespace

void set_number_attribute(AttributeValue& value, double number) {
    // The first call only measures: 12.5 needs 9 characters for "12.500000". The second call needs
    // one more for the terminating zero, which the resize below takes off again. Measuring first
    // matters because "%f" writes every digit before the point, over 300 for the largest doubles.
    const int length = std::snprintf(nullptr, 0, "%f", number);
    std::string formatted(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(formatted.data(), formatted.size(), "%f", number);
    formatted.resize(static_cast<std::size_t>(length));
    value = AttributeValue::number(std::move(formatted));
}

bool tag_to_item(AttributeMap& item, const Tag& tag) {
    const PortalBounds& b = tag.tag_bounds;
    // All six bounds are tested before the first write to `item`, which is what keeps it unchanged
    // on failure. A non-finite bound would otherwise be formatted as "inf" or "nan".
    for (const double bound : {b.time_min, b.time_max, b.freq_min, b.freq_max, b.power_min, b.power_max}) {
        if (!std::isfinite(bound)) return false;
    }
    AttributeList comments;
    // The comments keep the order they have in the tag; the sorting by creation time belongs to
    // encode_tag alone.
    for (const TagComment& comment : tag.comments) comments.push_back(comment_map(comment));

    // Attributes of the same name are overwritten and others already in `item` stay, so a caller
    // may add its own before or after.
    item["uuid"] = text(tag.uuid);
    item["backend_name"] = text(tag.backend_name);
    item["collect_id"] = text(tag.collect_id);
    item["tag_bounds"] = make_attribute(AttributeValue::map({
        {"time", range(b.time_min, b.time_max)},
        {"freq", range(b.freq_min, b.freq_max)},
        {"power", range(b.power_min, b.power_max)},
    }));
    item["primary_id"] = integer(tag.primary_id);
    item["secondary_id"] = integer(tag.secondary_id);
    item["username"] = text(tag.username);
    item["description"] = text(tag.description);
    item["created_at_ms"] = integer(tag.created_at_ms);
    item["updated_at_ms"] = integer(tag.updated_at_ms);
    item["deleted_at_ms"] = integer(tag.deleted_at_ms);
    item["version"] = integer(tag.version);
    item["up_votes"] = votes(tag.up_votes);
    item["down_votes"] = votes(tag.down_votes);
    item["net_votes"] = integer(tag.net_votes);
    // Written even for a tag without comments, as an empty list.
    item["comments"] = make_attribute(AttributeValue::list(std::move(comments)));
    return true;
}

}  // namespace telmora
