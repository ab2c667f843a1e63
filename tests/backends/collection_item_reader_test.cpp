/*
 * Builds the attribute item of one collection from a fully filled record and checks that reading
 * it gives the same fields back, or fails with an exact exception type and message.
 * stored_record() makes the record, viewer_metadata() turns it into an attribute map with the tile
 * size entries added, and collection_item() wraps that map with the item's own uuid and version.
 * The table test starts from this good item for each case and applies the case's change before the
 * reader sees it. The last test checks the text summary under a fixed time zone and restores the
 * process's zone afterwards.
 */
#include "common/storage/collection_item_reader.h"

#include <cstdlib>
#include <ctime>
#include <functional>

#include <gtest/gtest.h>

#include "common/storage/identifier_checks.h"

namespace telmora {
namespace {

// The item and the record inside it carry different uuids, so a reader that mixed up the two would
// be noticed. Both are in the lower-case canonical form that the reader insists on.
const std::string kItemUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kRecordUuid = "5a7b0c2e-1111-4aaa-8bbb-0123456789ab";

// Numbers are given as text too, which is what lets the table build malformed ones such as "x2" or
// "1e400" and see how the reader's conversion fails.
std::shared_ptr<AttributeValue> text(const std::string& value) { return make_attribute(AttributeValue::string(value)); }
std::shared_ptr<AttributeValue> number(const std::string& value) { return make_attribute(AttributeValue::number(value)); }

// A record with every field set, as the processing program stores it.
std::shared_ptr<TMCMetadata> stored_record() {
    // After the files come the three flags, then 5000 as the FFT limit, 1024 as nfft, 512 as
    // overlap, the tile size, the grid in Hz and the grid in seconds. ReadsEveryField checks them
    // by these positions, so a swap of arguments here shows up there.
    auto record = std::make_shared<TMCMetadata>(
        std::vector<IQFile>{IQFile("b.raw", "0123456789abcdef0123456789abcdef"), IQFile("a.raw", std::string(32, 'e'))},
        true, true, false, 5000, 1024, 512, TileSize{256, 128}, 2.5e6, 0.5);
    record->provider = Provider::AWS;
    record->description = "Voyager 1 carrier";
    record->descriptionImage = DescriptionImage{Provider::LOCAL, "images", "v1.png"};
    record->timestamp = 1700000000;
    // Several expected texts derive from these bounds. The time range lasts 3723.5 - 10 = 3713.5
    // s, shown as 01:01:53.500, and the frequency range spans 1.4205e9 - 1.42e9 = 500000 Hz, shown
    // as 500.000 kHz.
    record->bounds = Bounds{Range{10.0, 3723.5}, Range{1.42e9, 1.4205e9}, Range{-30.0, 12.0}};
    record->maxTimeZoom = 6;
    record->maxFreqZoom = 9;
    record->uiFreqSpanHz = Range{100.0, 5e5};
    record->uiTimeSpanSec = Range{1.0, 3600.0};
    record->status = "done";
    record->frontEndSettings.push_back(FrontEndSetting{Range{10.0, 20.0}, Range{1.42e9, 1.43e9},
                                                       {Range{1.42e9, 1.425e9}, Range{1.425e9, 1.43e9}}});
    record->tmmHash = std::string(64, 'a');
    record->iqmHash = std::string(64, 'b');
    record->version = "2.1.1";
    record->uuid = kRecordUuid;
    // The fill bytes differ from a value-initialised array, so ReadsEveryField can tell key
    // material copied from the item from fields left at their defaults.
    record->encryption_key.fill(0x5c);
    record->encryption_iv.fill(0x36);
    return record;
}

// The processing program's map with the tile size added in this reader's dialect.
AttributeMap viewer_metadata() {
    const auto record = stored_record();
    AttributeMap metadata;
    record->to_item(metadata);
    // The reader takes the tile size from these two entries and fails without them, as the
    // ProcessingFormFailsAtTileHeight case shows. The tileSize entry written by to_item can be
    // missing without harm.
    metadata["tileWidth"] = number("256");
    metadata["tileHeight"] = number("128");
    return metadata;
}

// The map is taken by value and moved into the item, so each call gives an item of its own that a
// test may change freely.
AttributeMap collection_item(AttributeMap metadata) {
    return AttributeMap{{"uuid", text(kItemUuid)},
                        {"version", number("2")},
                        {"metadata", make_attribute(AttributeValue::map(std::move(metadata)))}};
}

// Returns a reference into the item, so an edit made through it is seen by the next read. It
// throws std::out_of_range once the metadata entry has been erased.
AttributeMap& metadata_of(AttributeMap& item) { return item.at("metadata")->as_map(); }

TEST(CollectionItemReaderTest, ReadsEveryField) {
    const AttributeMap item = collection_item(viewer_metadata());
    const TelCollection collection(item);
    EXPECT_EQ(collection.uuid, kItemUuid);
    EXPECT_EQ(collection.version, 2);
    const auto& r = *collection.metadata;
    // This is a second record built from the same arguments, not the one behind the item. The
    // basename comparison therefore also needs the constructor to give the same basename for the
    // same input.
    const auto expected = stored_record();
    EXPECT_EQ(r.basename, expected->basename);
    EXPECT_EQ(collection.get_basename(), expected->basename);
    ASSERT_EQ(r.iqFiles.size(), 2u);
    // The files keep the order in which they were stored: b.raw stays ahead of a.raw, so the
    // reader must not sort them by name.
    EXPECT_EQ(r.iqFiles[0].filename, "b.raw");
    EXPECT_EQ(r.iqFiles[1].md5Sum, std::string(32, 'e'));
    EXPECT_EQ(r.limitNumFFTs, 5000u);
    EXPECT_EQ(r.gridSec, 0.5);
    EXPECT_EQ(r.gridHz, 2.5e6);
    EXPECT_EQ(r.tileSize.width, 256);
    EXPECT_EQ(r.tileSize.height, 128);
    EXPECT_EQ(r.overlap, 512u);
    EXPECT_EQ(r.nfft, 1024u);
    EXPECT_TRUE(r.enableIQ);
    EXPECT_TRUE(r.swapIQ);
    EXPECT_FALSE(r.invChanOrder);
    EXPECT_EQ(r.provider, Provider::AWS);
    EXPECT_EQ(r.description, "Voyager 1 carrier");
    EXPECT_EQ(r.descriptionImage.provider, Provider::LOCAL);
    EXPECT_EQ(r.descriptionImage.bucket, "images");
    EXPECT_EQ(r.descriptionImage.key, "v1.png");
    EXPECT_EQ(r.timestamp, 1700000000);
    EXPECT_EQ(r.bounds.time.min, 10.0);
    EXPECT_EQ(r.bounds.time.max, 3723.5);
    EXPECT_EQ(r.bounds.freq.min, 1.42e9);
    EXPECT_EQ(r.bounds.freq.max, 1.4205e9);
    EXPECT_EQ(r.bounds.power.min, -30.0);
    EXPECT_EQ(r.bounds.power.max, 12.0);
    // The text is derived from the start of the time bounds, 10 s after the epoch, and not from
    // the timestamp field, which is 1700000000.
    EXPECT_EQ(r.dateTimeText, "1970-01-01 00:00:10 UTC");
    EXPECT_EQ(r.bandwidthText, "500.000 kHz");
    EXPECT_EQ(r.maxTimeZoom, 6);
    EXPECT_EQ(r.maxFreqZoom, 9);
    EXPECT_EQ(r.uiFreqSpanHz.max, 5e5);
    EXPECT_EQ(r.uiTimeSpanSec.min, 1.0);
    EXPECT_EQ(r.status, "done");
    ASSERT_EQ(r.frontEndSettings.size(), 1u);
    ASSERT_EQ(r.frontEndSettings[0].channelsHz.size(), 2u);
    EXPECT_EQ(r.frontEndSettings[0].channelsHz[1].min, 1.425e9);
    EXPECT_EQ(r.frontEndSettings[0].freqHz.max, 1.43e9);
    EXPECT_EQ(r.version, "2.1.1");
    EXPECT_EQ(r.uuid, kRecordUuid);
    EXPECT_EQ(r.tmmHash, std::string(64, 'a'));
    EXPECT_EQ(r.iqmHash, std::string(64, 'b'));
    // The key material in the item is never taken over.
    EXPECT_EQ(r.encryption_key, Bytes32{});
    EXPECT_EQ(r.encryption_iv, Bytes16{});
}

// A case that should fail sets exception and message and leaves check null. A case that should
// read leaves both null and must set check, because the test calls it without looking.
struct ItemCase {
    const char* name;
    std::function<void(AttributeMap& item)> change;
    // Either the failure ...
    const char* exception;  // "out_of_range", "invalid_argument" or nullptr when the item reads
    const char* message;
    // ... or a check of what was read.
    std::function<void(const TelCollection&)> check;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name for the
    // parameter; without it the failure output would show the raw bytes of the struct.
    friend void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.name; }
};

class ItemTableTest : public ::testing::TestWithParam<ItemCase> {};

// The two caught types are siblings under std::logic_error, so neither handler can take the
// other's exception. Something of another type leaves the body and is reported by GoogleTest as a
// failure, as is an item that reads when it should not.
TEST_P(ItemTableTest, ReadsOrRefusesTheItem) {
    const auto& c = GetParam();
    AttributeMap item = collection_item(viewer_metadata());
    c.change(item);
    if (c.exception == nullptr) {
        const TelCollection collection(item);
        c.check(collection);
        return;
    }
    try {
        TelCollection collection(item);
        FAIL() << "read an item that should fail: " << collection.to_string();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(c.exception, "out_of_range");
        EXPECT_STREQ(e.what(), c.message);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(c.exception, "invalid_argument");
        EXPECT_STREQ(e.what(), c.message);
    }
}

void set_metadata(AttributeMap& item, const std::string& name, std::shared_ptr<AttributeValue> value) {
    metadata_of(item)[name] = std::move(value);
}

// Shared by the cases with no version and with the version "undefined". The item still holds a
// record uuid and both hashes, so the checks show that these are ignored rather than missing.
const auto kUndefinedVersion = [](const TelCollection& c) {
    EXPECT_EQ(c.metadata->version, "undefined");
    EXPECT_TRUE(is_canonical_uuid(c.metadata->uuid));
    EXPECT_NE(c.metadata->uuid, kRecordUuid) << "a new uuid is made";
    EXPECT_EQ(c.metadata->tmmHash, "");
    EXPECT_EQ(c.metadata->iqmHash, "");
};

// The numeric cases pin down the conversions. "2.9" stops at the point and gives 2; 4294967296 is
// 2^32 and does not fit an int; an overlap of "-1" is refused as out of range, where std::stoull
// would wrap it round to a huge value. A number stored as a text attribute fails like an
// unreadable number, while a flag of the wrong type quietly reads as false.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemTableTest,
    ::testing::Values(
        ItemCase{"ProcessingFormFailsAtTileHeight",
                 [](AttributeMap& i) {
                     // With both entries gone the error names tileHeight, which fixes the order in
                     // which the reader asks for them.
                     metadata_of(i).erase("tileHeight");
                     metadata_of(i).erase("tileWidth");
                 },
                 "out_of_range", "invalid map<K, T> key (tileHeight)", nullptr},
        ItemCase{"TileSizeIgnored", [](AttributeMap& i) { metadata_of(i).erase("tileSize"); }, nullptr, nullptr,
                 [](const TelCollection& c) { EXPECT_EQ(c.metadata->tileSize.height, 128); }},
        ItemCase{"NoLimitMeansZero", [](AttributeMap& i) { metadata_of(i).erase("limitNumFFTs"); }, nullptr, nullptr,
                 [](const TelCollection& c) { EXPECT_EQ(c.metadata->limitNumFFTs, 0u); }},
        ItemCase{"NoVersion", [](AttributeMap& i) { metadata_of(i).erase("version"); }, nullptr, nullptr,
                 kUndefinedVersion},
        ItemCase{"VersionUndefined", [](AttributeMap& i) { set_metadata(i, "version", text("undefined")); }, nullptr,
                 nullptr, kUndefinedVersion},
        ItemCase{"VersionedWithoutHash", [](AttributeMap& i) { metadata_of(i).erase("iqmHash"); }, "out_of_range",
                 "invalid map<K, T> key (iqmHash)", nullptr},
        ItemCase{"BasenameAsGiven",
                 [](AttributeMap& i) { set_metadata(i, "basename", text("ffffffffffffffffffffffffffffffff")); },
                 nullptr, nullptr,
                 [](const TelCollection& c) { EXPECT_EQ(c.get_basename(), "ffffffffffffffffffffffffffffffff"); }},
        ItemCase{"BasenameUpperCase",
                 [](AttributeMap& i) { set_metadata(i, "basename", text("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")); },
                 "invalid_argument", "Collection basename \"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\" is not 32 lower-case hex digits",
                 nullptr},
        ItemCase{"BasenameClimbs", [](AttributeMap& i) { set_metadata(i, "basename", text("../../etc/passwd")); },
                 "invalid_argument", "Collection basename \"../../etc/passwd\" is not 32 lower-case hex digits",
                 nullptr},
        ItemCase{"ItemUuidNotCanonical", [](AttributeMap& i) { i["uuid"] = text("3F2504E0-4F89-41D3-9A0C-0305E82C3301"); },
                 "invalid_argument",
                 "Collection uuid \"3F2504E0-4F89-41D3-9A0C-0305E82C3301\" is not a lower-case canonical uuid", nullptr},
        ItemCase{"RecordUuidWithSlash", [](AttributeMap& i) { set_metadata(i, "uuid", text("a/b")); }, "invalid_argument",
                 "Collection record uuid \"a/b\" is not a lower-case canonical uuid", nullptr},
        ItemCase{"VersionTwo", [](AttributeMap&) {}, nullptr, nullptr,
                 [](const TelCollection& c) { EXPECT_EQ(c.version, 2); }},
        ItemCase{"VersionTruncated", [](AttributeMap& i) { i["version"] = number("2.9"); }, nullptr, nullptr,
                 [](const TelCollection& c) { EXPECT_EQ(c.version, 2); }},
        ItemCase{"VersionNotANumber", [](AttributeMap& i) { i["version"] = number("x2"); }, "invalid_argument",
                 "invalid stoi argument", nullptr},
        ItemCase{"VersionTooLarge", [](AttributeMap& i) { i["version"] = number("4294967296"); }, "out_of_range",
                 "stoi argument out of range", nullptr},
        ItemCase{"VersionAsText", [](AttributeMap& i) { i["version"] = text("2"); }, "invalid_argument",
                 "invalid stoi argument", nullptr},
        ItemCase{"NoMetadata", [](AttributeMap& i) { i.erase("metadata"); }, "out_of_range",
                 "invalid map<K, T> key (metadata)", nullptr},
        ItemCase{"ProviderLowerCase", [](AttributeMap& i) { set_metadata(i, "provider", text("aws")); }, nullptr,
                 nullptr, [](const TelCollection& c) { EXPECT_EQ(c.metadata->provider, Provider::UNKNOWN); }},
        ItemCase{"NfftAsText", [](AttributeMap& i) { set_metadata(i, "nfft", text("1024")); }, "invalid_argument",
                 "invalid stoull argument", nullptr},
        ItemCase{"NegativeOverlap", [](AttributeMap& i) { set_metadata(i, "overlap", number("-1")); }, "out_of_range",
                 "stoull argument out of range", nullptr},
        ItemCase{"TimestampNotANumber", [](AttributeMap& i) { set_metadata(i, "timestamp", number("soon")); },
                 "invalid_argument", "invalid stoll argument", nullptr},
        ItemCase{"GridBeyondDouble", [](AttributeMap& i) { set_metadata(i, "gridHz", number("1e400")); },
                 "out_of_range", "stod argument out of range", nullptr},
        ItemCase{"BoundsOfAnotherType", [](AttributeMap& i) { set_metadata(i, "bounds", text("wide")); },
                 "out_of_range", "invalid map<K, T> key (time)", nullptr},
        ItemCase{"FileWithoutDigest",
                 [](AttributeMap& i) {
                     // Only the second file loses its digest, so the reader has to check the
                     // entries after the first one as well.
                     metadata_of(i).at("iqFiles")->as_list()[1]->as_map().erase("md5Sum");
                 },
                 "out_of_range", "invalid map<K, T> key (md5Sum)", nullptr},
        ItemCase{"ChannelWithoutMax",
                 [](AttributeMap& i) {
                     // The accessors return references at each level, so erasing from the
                     // innermost map changes the item itself and not a copy.
                     auto& setting = metadata_of(i).at("frontEndSettings")->as_list()[0]->as_map();
                     setting.at("channelsHz")->as_list()[0]->as_map().erase("max");
                 },
                 "out_of_range", "invalid map<K, T> key (max)", nullptr},
        ItemCase{"FlagOfAnotherTypeIsFalse", [](AttributeMap& i) { set_metadata(i, "enableIQ", text("true")); },
                 nullptr, nullptr, [](const TelCollection& c) { EXPECT_FALSE(c.metadata->enableIQ); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CollectionItemReaderTest, UndefinedVersionMakesANewUuidOnEveryRead) {
    AttributeMap item = collection_item(viewer_metadata());
    metadata_of(item).erase("version");
    // The item stays the same between the two reads, so the difference can only come from a uuid
    // made during the read.
    EXPECT_NE(TelCollection(item).metadata->uuid, TelCollection(item).metadata->uuid);
}

TEST(TelCollectionTextTest, SummarisesIdentityBandTimeAndDuration) {
    // The summary prints its date in local time, so the zone is fixed for this test. The old value
    // is copied into a string at once, because the pointer from getenv may no longer hold after
    // setenv.
    const char* old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    AttributeMap item = collection_item(viewer_metadata());
    // The date in the summary comes from the timestamp: 0 gives exactly midnight, while the start
    // of the time bounds would give ten seconds past it.
    set_metadata(item, "timestamp", number("0"));
    const TelCollection collection(item);
    // The band is shown in MHz without trailing zeros, 1.42e9 as 1420 and 1.4205e9 as 1420.5. The
    // 3713.5 s split into 1 h, 1 min and 53.5 s. The check is an EXPECT, so a mismatch still goes
    // on to restore the zone below.
    EXPECT_EQ(collection.to_string(), kItemUuid + "(2) - " + collection.get_basename() +
                                          ": 1420-1420.5 MHz @ Thu Jan  1 00:00:00 1970\n for 01:01:53.500");
    // An unset TZ is not the same as an empty one, so the variable is removed again if it was not
    // there before. The tzset call after this makes the C library take up the restored value.
    if (old_tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
}  // namespace telmora
