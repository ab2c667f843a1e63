/*
 * Turns a collection record into the attribute map of a database item. Small helpers wrap texts,
 * numbers, flags and ranges as shared attribute values, and the record's method nests them into
 * maps and lists. Numbers travel as decimal text, and each real number passes through one check
 * that rejects infinities and NaN by attribute name.
 */
#include "common/storage/collection_item.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace telmora {

std::string unsigned_integer_text(std::uint64_t value) {
    return fmt::format("{}", value);
}

std::string signed_integer_text(std::int64_t value) {
    return fmt::format("{}", value);
}

// The fixed format never uses an exponent and keeps six decimals: 2.5 becomes "2.500000" and 1e9
// becomes "1000000000.000000". Digits beyond the sixth decimal are rounded away. The attribute
// name serves only the error text.
std::string real_number_text(double value, std::string_view attribute) {
    if (!std::isfinite(value))
        throw std::domain_error(fmt::format("Collection item attribute {} is not a finite number", attribute));
    return fmt::format("{:f}", value);
}

namespace {

std::shared_ptr<AttributeValue> text(std::string value) {
    return make_attribute(AttributeValue::string(std::move(value)));
}

// Expects finished decimal text and does not check it; pass it the output of one of the number
// formatters above.
std::shared_ptr<AttributeValue> number(std::string digits) {
    return make_attribute(AttributeValue::number(std::move(digits)));
}

std::shared_ptr<AttributeValue> flag(bool value) {
    return make_attribute(AttributeValue::boolean(value));
}

// Extends the attribute name for each end, so a bad lower time bound is reported as
// "bounds.time.min".
std::shared_ptr<AttributeValue> range(const Range& r, const std::string& attribute) {
    return make_attribute(AttributeValue::map({{"min", number(real_number_text(r.min, attribute + ".min"))},
                                               {"max", number(real_number_text(r.max, attribute + ".max"))}}));
}

}  // namespace

// Throws std::domain_error when any real number in the record is not finite.
void TMCMetadata::to_item(AttributeMap& item) const {
    // Built aside first, so a refused number leaves the caller's map as it was.
    AttributeMap built;
    built["provider"] = text(provider_to_string(provider));
    built["basename"] = text(basename);
    built["description"] = text(description);
    built["descriptionImage"] = make_attribute(AttributeValue::map({
        {"provider", text(provider_to_string(descriptionImage.provider))},
        {"bucket", text(descriptionImage.bucket)},
        {"key", text(descriptionImage.key)},
    }));

    // A list keeps the files in record order; with no files the attribute is still present, as an
    // empty list.
    AttributeList files;
    for (const auto& file : iqFiles)
        files.push_back(make_attribute(AttributeValue::map({{"filename", text(file.filename)},
                                                            {"md5Sum", text(file.md5Sum)}})));
    built["iqFiles"] = make_attribute(AttributeValue::list(std::move(files)));

    built["enableIQ"] = flag(enableIQ);
    built["swapIQ"] = flag(swapIQ);
    built["invChanOrder"] = flag(invChanOrder);
    built["limitNumFFTs"] = number(unsigned_integer_text(limitNumFFTs));
    built["nfft"] = number(unsigned_integer_text(nfft));
    built["overlap"] = number(unsigned_integer_text(overlap));
    built["tileSize"] = make_attribute(AttributeValue::map({{"width", number(signed_integer_text(tileSize.width))},
                                                            {"height", number(signed_integer_text(tileSize.height))}}));
    built["gridHz"] = number(real_number_text(gridHz, "gridHz"));
    built["gridSec"] = number(real_number_text(gridSec, "gridSec"));
    built["timestamp"] = number(signed_integer_text(timestamp));
    built["bounds"] = make_attribute(AttributeValue::map({{"time", range(bounds.time, "bounds.time")},
                                                          {"freq", range(bounds.freq, "bounds.freq")},
                                                          {"power", range(bounds.power, "bounds.power")}}));
    built["maxTimeZoom"] = number(signed_integer_text(maxTimeZoom));
    built["maxFreqZoom"] = number(signed_integer_text(maxFreqZoom));
    built["uiFreqSpanHz"] = range(uiFreqSpanHz, "uiFreqSpanHz");
    built["uiTimeSpanSec"] = range(uiTimeSpanSec, "uiTimeSpanSec");
    built["status"] = text(status);
    built["tmmHash"] = text(tmmHash);
    built["iqmHash"] = text(iqmHash);
    built["version"] = text(version);
    built["uuid"] = text(uuid);
    // The key and IV go into the item as hex text, so the finished item is as secret as the key
    // and should not be logged.
    built["encryption_key"] = text(bytes32_to_hex(encryption_key));
    built["encryption_iv"] = text(bytes16_to_hex(encryption_iv));

    AttributeList settings;
    for (size_t i = 0; i < frontEndSettings.size(); ++i) {
        const auto& setting = frontEndSettings[i];
        // The index makes an error point at the exact entry, for example
        // "frontEndSettings[1].channelsHz[0].max".
        const std::string where = fmt::format("frontEndSettings[{}]", i);
        AttributeList channels;
        for (size_t c = 0; c < setting.channelsHz.size(); ++c)
            channels.push_back(range(setting.channelsHz[c], fmt::format("{}.channelsHz[{}]", where, c)));
        settings.push_back(make_attribute(AttributeValue::map({
            {"timeSec", range(setting.timeSec, where + ".timeSec")},
            {"freqHz", range(setting.freqHz, where + ".freqHz")},
            {"channelsHz", make_attribute(AttributeValue::list(std::move(channels)))},
        })));
    }
    built["frontEndSettings"] = make_attribute(AttributeValue::list(std::move(settings)));

    // emplace does not overwrite: an attribute the caller has already put in the map keeps its
    // value, and the one built here is dropped. Assigning instead would change which side wins.
    for (auto& [name, value] : built) item.emplace(name, std::move(value));
}

}  // namespace telmora
