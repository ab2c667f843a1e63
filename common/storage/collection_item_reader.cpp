/*
 * Turns a database item, a nested map of typed attributes, into a TMCMetadata record. Accessors
 * look a name up, throw when it is absent and give an empty value when its type differs; number
 * texts then go through parsers that reject empty or out-of-range text, so a number attribute of
 * the wrong type ends in an exception and not in a silent zero. tmc_metadata_from_item applies
 * these in a fixed order, so the first bad attribute decides which exception the caller sees, and
 * no half-filled record is returned. TelCollection's constructor reads its own uuid and version
 * and passes the nested "metadata" map to the same function.
 */
#include "common/storage/collection_item_reader.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common/storage/identifier_checks.h"

namespace telmora {

namespace {

// The pointer is borrowed from the map entry and must not outlive it. It may be null; has_type
// treats that like a wrong type, so callers go through the typed accessors below.
const AttributeValue* find_required(const AttributeMap& map, const std::string& name) {
    const auto it = map.find(name);
    if (it == map.end()) throw std::out_of_range(fmt::format("invalid map<K, T> key ({})", name));
    return it->second.get();
}

bool has_type(const AttributeValue* value, AttributeValue::Type type) {
    return value != nullptr && value->type() == type;
}

std::string string_of(const AttributeValue* value) {
    return has_type(value, AttributeValue::Type::S) ? value->as_string() : std::string();
}

// The empty text given for a wrong type contains no digits, so the parsers below throw
// std::invalid_argument for it.
std::string number_of(const AttributeValue* value) {
    return has_type(value, AttributeValue::Type::N) ? value->as_number() : std::string();
}

// The fallback is static because a reference is returned; a local map would be gone by the time
// the caller reads it. Looking up a required name in the empty map then throws: if "bounds" is a
// string, the error names "time", the first key sought inside it.
const AttributeMap& map_of(const AttributeValue* value) {
    static const AttributeMap empty;
    return has_type(value, AttributeValue::Type::M) ? value->as_map() : empty;
}

// Unlike an empty map, an empty list raises no later error: "iqFiles" of another type simply
// yields a record without files.
const AttributeList& list_of(const AttributeValue* value) {
    static const AttributeList empty;
    return has_type(value, AttributeValue::Type::L) ? value->as_list() : empty;
}

std::string required_string(const AttributeMap& map, const std::string& name) {
    return string_of(find_required(map, name));
}

// A missing flag throws, while one of another type reads as false. The type test comes first so
// that as_bool is not called on a null pointer or another type.
bool required_bool(const AttributeMap& map, const std::string& name) {
    const AttributeValue* value = find_required(map, name);
    return has_type(value, AttributeValue::Type::BOOL) && value->as_bool();
}

const AttributeMap& required_map(const AttributeMap& map, const std::string& name) {
    return map_of(find_required(map, name));
}

const AttributeList& required_list(const AttributeMap& map, const std::string& name) {
    return list_of(find_required(map, name));
}

// Conversions that read the longest leading number, as the standard ones do, with texts
// of their own so that messages do not depend on the library.
[[noreturn]] void invalid(const char* conversion) {
    throw std::invalid_argument(fmt::format("invalid {} argument", conversion));
}
[[noreturn]] void out_of_range(const char* conversion) {
    throw std::out_of_range(fmt::format("{} argument out of range", conversion));
}

// Text after the number is ignored, so "12.5" gives 12. The caller's bounds narrow the long long
// result: "2147483648" parses here but is above the maximum to_i32 passes, so it is out of range.
long long parse_signed(const std::string& text, const char* conversion, long long min, long long max) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an old ERANGE would otherwise be taken for an
    // overflow of this text.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) invalid(conversion);
    if (errno == ERANGE || value < min || value > max) out_of_range(conversion);
    return value;
}

std::uint64_t parse_unsigned(const std::string& text, const char* conversion) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin) invalid(conversion);
    if (errno == ERANGE) out_of_range(conversion);
    // strtoull wraps a negative text around; a count or size below zero is out of range.
    const auto first = text.find_first_not_of(" \t\n\v\f\r");
    // "-5" wraps to 18446744073709551611 without ERANGE, so only the sign reveals it. "-0" is let
    // through because its value is 0. Leading white space is skipped first, as strtoull does
    // itself.
    if (first != std::string::npos && text[first] == '-' && value != 0) out_of_range(conversion);
    return value;
}

std::int32_t to_i32(const std::string& text) {
    return static_cast<std::int32_t>(parse_signed(text, "stoi", std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()));
}

// The bounds are those of long long itself, so here only ERANGE can report an overflow.
std::int64_t to_i64(const std::string& text) {
    return parse_signed(text, "stoll", std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max());
}

std::uint64_t to_u64(const std::string& text) {
    return parse_unsigned(text, "stoull");
}

double to_double(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin) invalid("stod");
    if (errno == ERANGE) out_of_range("stod");
    return value;
}

double required_double(const AttributeMap& map, const std::string& name) {
    return to_double(number_of(find_required(map, name)));
}

Range required_range(const AttributeMap& map) {
    Range range;
    range.min = required_double(map, "min");
    range.max = required_double(map, "max");
    return range;
}

// Takes and returns the text by value so that it can wrap a lookup inside an assignment or a
// member initializer. `what` opens the message and tells the collection's uuid from the record's.
std::string checked_uuid(std::string uuid, const char* what) {
    if (!is_canonical_uuid(uuid)) {
        throw std::invalid_argument(fmt::format("{} {:?} is not a lower-case canonical uuid", what, uuid));
    }
    return uuid;
}

}  // namespace

// Everything the constructor needs is read and checked before the record exists; the remaining
// fields are assigned afterwards. Both "frontEndSettings" and its "channelsHz" keep the order of
// the item's lists.
std::shared_ptr<TMCMetadata> tmc_metadata_from_item(const AttributeMap& item) {
    std::vector<IQFile> iqFiles;
    for (const auto& element : required_list(item, "iqFiles")) {
        const AttributeMap& file = map_of(element.get());
        std::string md5Sum = required_string(file, "md5Sum");
        std::string filename = required_string(file, "filename");
        // The strings are moved, and the file name goes first although the digest was read first.
        iqFiles.emplace_back(std::move(filename), std::move(md5Sum));
    }
    std::uint64_t limitNumFFTs = 0;
    // Only absence means 0. An attribute that is present but not a number gives empty text, and
    // to_u64 throws.
    if (const auto it = item.find("limitNumFFTs"); it != item.end()) limitNumFFTs = to_u64(number_of(it->second.get()));
    const double gridSec = required_double(item, "gridSec");
    const double gridHz = required_double(item, "gridHz");
    TileSize tileSize;
    tileSize.height = to_i32(number_of(find_required(item, "tileHeight")));
    tileSize.width = to_i32(number_of(find_required(item, "tileWidth")));
    const std::uint64_t overlap = to_u64(number_of(find_required(item, "overlap")));
    const std::uint64_t nfft = to_u64(number_of(find_required(item, "nfft")));
    const bool invChanOrder = required_bool(item, "invChanOrder");
    const bool swapIQ = required_bool(item, "swapIQ");
    const bool enableIQ = required_bool(item, "enableIQ");
    const Provider provider = provider_from_string(required_string(item, "provider"));

    // The item names its own collection id, which need not be the digest of its parameters.
    std::string basename = required_string(item, "basename");
    if (!is_collection_id(basename)) {
        throw std::invalid_argument(fmt::format("Collection basename {:?} is not 32 lower-case hex digits", basename));
    }
    // The arguments are positional and several neighbours share a type: the three flags, and
    // gridHz before gridSec although they were read the other way round. A swapped pair would
    // still compile.
    auto record = std::make_shared<TMCMetadata>(std::move(basename), std::move(iqFiles), enableIQ, swapIQ,
                                                invChanOrder, limitNumFFTs, nfft, overlap, tileSize, gridHz, gridSec);
    record->provider = provider;
    record->description = required_string(item, "description");
    const AttributeMap& image = required_map(item, "descriptionImage");
    record->descriptionImage.provider = provider_from_string(required_string(image, "provider"));
    record->descriptionImage.bucket = required_string(image, "bucket");
    record->descriptionImage.key = required_string(image, "key");
    record->timestamp = to_i64(number_of(find_required(item, "timestamp")));

    const AttributeMap& bounds = required_map(item, "bounds");
    record->bounds.time = required_range(required_map(bounds, "time"));
    record->bounds.freq = required_range(required_map(bounds, "freq"));
    record->bounds.power = required_range(required_map(bounds, "power"));
    // Runs after the description, timestamp and bounds are set but before the zoom levels, spans
    // and status, so any field it reads must be assigned above this line.
    record->compute_derived_texts();

    record->maxTimeZoom = to_i64(number_of(find_required(item, "maxTimeZoom")));
    record->maxFreqZoom = to_i64(number_of(find_required(item, "maxFreqZoom")));
    record->uiFreqSpanHz = required_range(required_map(item, "uiFreqSpanHz"));
    record->uiTimeSpanSec = required_range(required_map(item, "uiTimeSpanSec"));
    record->status = required_string(item, "status");
    for (const auto& element : required_list(item, "frontEndSettings")) {
        const AttributeMap& setting = map_of(element.get());
        FrontEndSetting entry;
        entry.timeSec = required_range(required_map(setting, "timeSec"));
        entry.freqHz = required_range(required_map(setting, "freqHz"));
        for (const auto& channel : required_list(setting, "channelsHz")) {
            entry.channelsHz.push_back(required_range(map_of(channel.get())));
        }
        record->frontEndSettings.push_back(std::move(entry));
    }

    const auto version = item.find("version");
    // A missing version and the literal text "undefined" take the same path below. A version of
    // another type becomes empty text, which is not "undefined", so the uuid and both hashes are
    // then required.
    record->version = version == item.end() ? std::string("undefined") : string_of(version->second.get());
    if (record->version != "undefined") {
        record->uuid = checked_uuid(required_string(item, "uuid"), "Collection record uuid");
        record->tmmHash = required_string(item, "tmmHash");
        record->iqmHash = required_string(item, "iqmHash");
    } else {
        // Without a version, any uuid or hash in the item is ignored: the record gets a newly
        // generated uuid and empty hash texts.
        record->uuid = generate_uuid();
        record->tmmHash.clear();
        record->iqmHash.clear();
    }
    record->encryption_key.fill(0);
    record->encryption_iv.fill(0);
    return record;
}

// The collection's "version" is a number, unlike the text "version" inside its metadata. If
// "metadata" is not a map, the nested read fails on "iqFiles", the first name it looks up.
TelCollection::TelCollection(const AttributeMap& item)
    : uuid(checked_uuid(required_string(item, "uuid"), "Collection uuid")),
      version(to_i32(number_of(find_required(item, "version")))),
      metadata(tmc_metadata_from_item(required_map(item, "metadata"))) {}

}  // namespace telmora
