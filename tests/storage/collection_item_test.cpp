// The collection record as a cloud database item: attribute names, types and number texts.

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "common/storage/collection_item.h"

namespace telmora {
namespace {

// Turns one fully populated record into an attribute map with to_item and checks the type and text
// of the attribute found at a dotted path. Each parameterised case starts from a fresh
// known_record(), may change one member, and reads the result through at() and text_of(), so cases
// share no state. Further tests cover a map that already holds an attribute, non-finite numbers
// that must throw before the map changes, and the number text functions called directly.
TMCMetadata known_record() {
    TMCMetadata record({IQFile("blc00_guppi_1.raw", "d41d8cd98f00b204e9800998ecf8427e"),
                        IQFile("blc00_guppi_2.raw", "0cc175b9c0f1b6a831c399e269772661")},
                       true, false, true, 0, 1048576, 524288, {1024, 512}, 2861.02294921875, 1.5);
    record.provider = Provider::LOCAL;
    record.description = "Voyager 1";
    record.descriptionImage = DescriptionImage{Provider::HTTP, "images", "voyager.png"};
    record.timestamp = 1692454502;
    record.bounds = Bounds{{12.25, 1692454800.5}, {8.4e9, 8.42e9}, {-3.5, 60.0}};
    record.maxTimeZoom = 7;
    record.maxFreqZoom = 11;
    record.uiFreqSpanHz = {1.0, 2e7};
    record.uiTimeSpanSec = {1e-7, 3600.0};
    record.status = "finalized";
    // iqmHash is deliberately not set alongside tmmHash: the empty_hash case expects it to come
    // out as an empty string attribute.
    record.tmmHash = std::string(64, 'a');
    record.version = "2.0.9";
    record.uuid = "0f2c3a44-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
    // Byte i holds i, so the key text must read 00, 01, up to 1f, and a reversed byte or digit
    // order would show in the key_hex case.
    for (size_t i = 0; i < record.encryption_key.size(); ++i) record.encryption_key[i] = static_cast<uint8_t>(i);
    record.encryption_iv.fill(0xab);
    record.frontEndSettings.push_back({{100.0, 200.0}, {8.4e9, 8.41e9}, {{8.4e9, 8.405e9}, {8.405e9, 8.41e9}}});
    // The setting_without_channels case reads this entry: a setting with no channels must still
    // yield a list attribute, of size 0.
    record.frontEndSettings.push_back({{200.0, 300.0}, {8.41e9, 8.42e9}, {}});
    return record;
}

// Follows "a.b.0.c": names go into maps, numbers into lists.
const AttributeValue& at(const AttributeMap& item, const std::string& path) {
    // The first part is looked up in the item, each later one in the value reached so far:
    // "iqFiles.1.md5Sum" takes the list, its second element, then the digest. The returned
    // reference points into the item, so the item must outlive it.
    std::stringstream parts(path);
    std::string part;
    std::getline(parts, part, '.');
    const AttributeValue* value = item.at(part).get();
    while (std::getline(parts, part, '.')) {
        // A leading digit alone decides that the part is a list index, so a map name that starts
        // with a digit cannot be reached with such a path.
        if (!part.empty() && std::isdigit(static_cast<unsigned char>(part[0])))
            value = value->as_list().at(std::stoul(part)).get();
        else
            value = value->as_map().at(part).get();
    }
    return *value;
}

// Lists and maps are reduced to their size, as in "list of 0", which lets a case check for an
// empty container with the same text comparison as the plain values.
std::string text_of(const AttributeValue& value) {
    switch (value.type()) {
        case AttributeValue::Type::S: return value.as_string();
        case AttributeValue::Type::N: return value.as_number();
        case AttributeValue::Type::BOOL: return value.as_bool() ? "true" : "false";
        case AttributeValue::Type::L: return "list of " + std::to_string(value.as_list().size());
        case AttributeValue::Type::M: return "map of " + std::to_string(value.as_map().size());
        default: return value.type_name();
    }
}

struct ItemCase {
    const char* name;
    std::function<void(TMCMetadata&)> change;
    const char* path;
    AttributeValue::Type type;
    std::string text;
    // googletest finds this function by argument lookup and uses it to print the parameter;
    // otherwise failures would show the raw bytes of the struct.
    friend void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.name; }
};

class CollectionItem : public ::testing::TestWithParam<ItemCase> {};

TEST_P(CollectionItem, HoldsTheMemberInItsForm) {
    const auto& c = GetParam();
    auto record = known_record();
    // An empty function tests false and means that the record is used as it is; calling it would
    // throw std::bad_function_call.
    if (c.change) c.change(record);
    AttributeMap item;
    record.to_item(item);
    const auto& value = at(item, c.path);
    // The type is compared as well as the text because a string "0" and a number "0" give the same
    // text.
    EXPECT_EQ(value.type(), c.type) << value.type_name();
    EXPECT_EQ(text_of(value), c.text);
}

using T = AttributeValue::Type;
const auto nothing = std::function<void(TMCMetadata&)>();

// Real numbers are written with six decimals and no exponent, so 2861.02294921875 becomes
// 2861.022949 and 1e-7 becomes 0.000000. The largest unsigned value would not survive a detour
// through a signed integer or a double. Each name becomes part of a test name, so it must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Members, CollectionItem,
    ::testing::Values(
        ItemCase{"provider", nothing, "provider", T::S, "LOCAL"},
        ItemCase{"unknown_provider", [](auto& r) { r.provider = static_cast<Provider>(-1); }, "provider", T::S,
                 "UNKNOWN"},
        ItemCase{"image_provider_http", nothing, "descriptionImage.provider", T::S, "HTTP"},
        ItemCase{"image_key", nothing, "descriptionImage.key", T::S, "voyager.png"},
        ItemCase{"basename", nothing, "basename", T::S, known_record().basename},
        ItemCase{"second_file_digest", nothing, "iqFiles.1.md5Sum", T::S, "0cc175b9c0f1b6a831c399e269772661"},
        ItemCase{"no_files_is_an_empty_list", [](auto& r) { r.iqFiles.clear(); }, "iqFiles", T::L, "list of 0"},
        ItemCase{"flag", nothing, "invChanOrder", T::BOOL, "true"},
        ItemCase{"unsigned_zero", nothing, "limitNumFFTs", T::N, "0"},
        ItemCase{"unsigned_largest", [](auto& r) { r.nfft = std::numeric_limits<std::uint64_t>::max(); }, "nfft",
                 T::N, "18446744073709551615"},
        ItemCase{"tile_height", nothing, "tileSize.height", T::N, "512"},
        ItemCase{"negative_tile_width", [](auto& r) { r.tileSize.width = -4; }, "tileSize.width", T::N, "-4"},
        ItemCase{"real_grid", nothing, "gridHz", T::N, "2861.022949"},
        ItemCase{"negative_timestamp", [](auto& r) { r.timestamp = -1; }, "timestamp", T::N, "-1"},
        ItemCase{"time_min_six_decimals", nothing, "bounds.time.min", T::N, "12.250000"},
        ItemCase{"large_frequency", nothing, "bounds.freq.max", T::N, "8420000000.000000"},
        ItemCase{"negative_power", nothing, "bounds.power.min", T::N, "-3.500000"},
        ItemCase{"tiny_real_without_exponent", nothing, "uiTimeSpanSec.min", T::N, "0.000000"},
        ItemCase{"zoom", nothing, "maxFreqZoom", T::N, "11"},
        ItemCase{"empty_hash", nothing, "iqmHash", T::S, ""},
        ItemCase{"own_version", nothing, "version", T::S, "2.0.9"},
        ItemCase{"key_hex", nothing, "encryption_key", T::S,
                 "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
        ItemCase{"iv_hex", nothing, "encryption_iv", T::S, "abababababababababababababababab"},
        ItemCase{"zero_key", [](auto& r) { r.encryption_key.fill(0); }, "encryption_key", T::S, std::string(64, '0')},
        ItemCase{"channel_band", nothing, "frontEndSettings.0.channelsHz.1.min", T::N, "8405000000.000000"},
        ItemCase{"setting_without_channels", nothing, "frontEndSettings.1.channelsHz", T::L, "list of 0"},
        ItemCase{"no_settings_is_an_empty_list", [](auto& r) { r.frontEndSettings.clear(); }, "frontEndSettings",
                 T::L, "list of 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CollectionItemMap, HasOneAttributePerStoredMemberAndKeepsExistingOnes) {
    // The record has a uuid of its own, so this entry shows that to_item leaves an attribute alone
    // when its name is already taken.
    AttributeMap item{{"uuid", make_attribute(AttributeValue::string("already there"))}};
    known_record().to_item(item);
    // The count includes the uuid that was there before; storing another member or dropping one
    // changes it.
    EXPECT_EQ(item.size(), 28u);
    EXPECT_EQ(item.at("uuid")->as_string(), "already there");
    for (const char* derived : {"dateText", "timeText", "dateTimeText", "bandwidthText"})
        EXPECT_EQ(item.count(derived), 0u) << derived;
}

struct NonFiniteCase {
    const char* name;
    std::function<void(TMCMetadata&)> change;
    const char* attribute;
    friend void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }
};

class NonFiniteNumber : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteNumber, IsRefusedAndTheMapStaysUntouched) {
    const auto& c = GetParam();
    auto record = known_record();
    c.change(record);
    // One entry is put in first, so that a size of 1 at the end shows that nothing was added
    // before the exception. The infinite channel limit sits deep in a nested list, so attributes
    // cannot be added to the map while later members are still unchecked.
    AttributeMap item{{"collection_id", make_attribute(AttributeValue::string("x"))}};
    try {
        record.to_item(item);
        FAIL() << "expected std::domain_error";
    } catch (const std::domain_error& e) {
        // The message has to name the offending number, with list positions in brackets, unlike
        // the dotted paths that at() takes.
        EXPECT_NE(std::string(e.what()).find(c.attribute), std::string::npos) << e.what();
    }
    EXPECT_EQ(item.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, NonFiniteNumber,
    ::testing::Values(
        NonFiniteCase{"nan_grid", [](auto& r) { r.gridSec = std::nan(""); }, "gridSec"},
        NonFiniteCase{"infinite_power",
                      [](auto& r) { r.bounds.power.min = -std::numeric_limits<double>::infinity(); },
                      "bounds.power.min"},
        NonFiniteCase{"infinite_channel",
                      [](auto& r) { r.frontEndSettings[0].channelsHz[1].max = std::numeric_limits<double>::infinity(); },
                      "frontEndSettings[0].channelsHz[1].max"}),
    [](const auto& info) { return std::string(info.param.name); });

// The second value rounds to zero at six decimals but keeps its minus sign. The smallest signed
// integer has no positive counterpart, so its text cannot be made by negating it and putting a
// minus in front.
TEST(NumberTexts, EdgeValues) {
    EXPECT_EQ(real_number_text(1234567.5, "x"), "1234567.500000");
    EXPECT_EQ(real_number_text(-0.0000004, "x"), "-0.000000");
    EXPECT_EQ(signed_integer_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(unsigned_integer_text(0), "0");
}

}  // namespace
}  // namespace telmora
