// The collection record: basename rule, uuid texts, provider texts and small helpers.

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "common/storage/hashing.h"
#include "common/storage/tmc_metadata.h"

namespace telmora {
namespace {

// The defaults are the inputs of the known example below. The basename tests start from a fresh
// copy, change what they need and hash again, so altering a default here also invalidates the
// fixed digest and the byte array that spell these values out.
struct Parameters {
    std::vector<IQFile> files{IQFile("blc00_guppi_1.raw", "d41d8cd98f00b204e9800998ecf8427e")};
    bool enableIQ = true;
    bool swapIQ = false;
    bool invChanOrder = false;
    std::uint64_t limitNumFFTs = 0;
    std::uint64_t nfft = 1048576;
    std::uint64_t overlap = 524288;
    TileSize tile{1024, 1024};

    std::string basename() const {
        return compute_basename(files, enableIQ, swapIQ, invChanOrder, limitNumFFTs, nfft, overlap, tile);
    }
};

// The digest is a fixed text, so a change in the order, width or choice of the hashed values is
// caught even if it is applied consistently everywhere.
TEST(Basename, MatchesTheKnownExample) {
    EXPECT_EQ(Parameters{}.basename(), "9345297d17b6f150d1b35bfe09db02be");
    // The constructor must arrive at the same name as the free function. Its last two arguments
    // have no counterpart in compute_basename and so do not enter the hash.
    const TMCMetadata record(Parameters{}.files, true, false, false, 0, 1048576, 524288, {1024, 1024}, 1e3, 1.0);
    EXPECT_EQ(record.basename, "9345297d17b6f150d1b35bfe09db02be");
}

// One edit to the default parameters, and whether the basename must differ from the default's
// afterwards.
struct BasenameCase {
    const char* name;
    std::function<void(Parameters&)> change;
    bool changes_basename;
    friend void PrintTo(const BasenameCase& c, std::ostream* os) { *os << c.name; }
};

class BasenameInputs : public ::testing::TestWithParam<BasenameCase> {};

TEST_P(BasenameInputs, OnlyHashedValuesChangeIt) {
    Parameters changed;
    GetParam().change(changed);
    if (GetParam().changes_basename)
        EXPECT_NE(changed.basename(), Parameters{}.basename());
    else
        EXPECT_EQ(changed.basename(), Parameters{}.basename());
}

// The file name is the one input here that must not matter, so a renamed or moved recording keeps
// its basename; its digest identifies it instead. The FileDigest case changes just the last of the
// 32 hex digits, from e to f.
INSTANTIATE_TEST_SUITE_P(
    Changes, BasenameInputs,
    ::testing::Values(
        BasenameCase{"FileName", [](Parameters& p) { p.files[0].filename = "elsewhere/other.raw"; }, false},
        BasenameCase{"FileDigest", [](Parameters& p) { p.files[0].md5Sum[31] = 'f'; }, true},
        BasenameCase{"SecondFile", [](Parameters& p) { p.files.emplace_back("b.raw", "00000000000000000000000000000000"); },
                     true},
        BasenameCase{"Nfft", [](Parameters& p) { p.nfft = 2048; }, true},
        BasenameCase{"Overlap", [](Parameters& p) { p.overlap = 0; }, true},
        BasenameCase{"TileSwapped", [](Parameters& p) { p.tile = {1024, 512}; }, true},
        BasenameCase{"TileSwappedBack", [](Parameters& p) { p.tile = {512, 1024}; }, true},
        BasenameCase{"EnableIQ", [](Parameters& p) { p.enableIQ = false; }, true},
        BasenameCase{"SwapIQ", [](Parameters& p) { p.swapIQ = true; }, true},
        BasenameCase{"InvChanOrder", [](Parameters& p) { p.invChanOrder = true; }, true},
        BasenameCase{"LimitNumFFTs", [](Parameters& p) { p.limitNumFFTs = 1; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The tile cases above compare against a square default, which a hash of width times height would
// also pass. Comparing the two orientations with each other shows that their order counts.
TEST(Basename, TileWidthAndHeightAreNotInterchangeable) {
    Parameters wide, tall;
    wide.tile = {2048, 1024};
    tall.tile = {1024, 2048};
    EXPECT_NE(wide.basename(), tall.basename());
}

// With no files, nothing but the parameters is hashed: nfft 1048576 is 0x100000 and puts 0x10 in
// its third byte, overlap 524288 is 0x80000 and puts 8 there, and 1024 is 0x400 and puts 4 in the
// second byte of each side. The sizes add up to 8 + 8 + 4 + 4 + 3 + 8 = 35, with no padding
// between values.
TEST(Basename, NoFilesHashesTheThirtyFiveParameterBytes) {
    Parameters p;
    p.files.clear();
    // nfft, overlap (8 bytes each), height, width (4 each), three flags, limit (8), little-endian.
    const std::uint8_t bytes[35] = {0, 0, 0x10, 0, 0, 0, 0, 0,  0, 0, 8, 0, 0, 0, 0, 0, 0, 4,
                                    0, 0, 0,    4, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes16 digest{};
    // A failed hash ends the test here, so the comparison below never runs on a digest that was
    // not computed.
    ASSERT_TRUE(md5_hash(bytes, sizeof bytes, digest));
    EXPECT_EQ(p.basename(), bytes16_to_hex(digest));
}

TEST(Uuid, CanonicalLowerCaseVersionFourText) {
    // The 4 that opens the third group is the version, and the fourth group must open with 8, 9, a
    // or b, which marks the standard variant.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::string a = generate_uuid();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, generate_uuid());
}

struct Pow2Case {
    const char* name;
    double unit;
    double span;
    std::uint64_t expected;
    friend void PrintTo(const Pow2Case& c, std::ostream* os) { *os << c.name; }
};

class Pow2Above : public ::testing::TestWithParam<Pow2Case> {};

// The quotient is span / unit, and a power of two that equals it is not enough: 1024 / 1 gives
// 2048, while 1023 / 1 gives 1024. For 600.9 / 0.5 = 1201.8 the next power is 2048, and a quotient
// below one gives 1.
TEST_P(Pow2Above, IsStrictlyAboveTheQuotient) {
    EXPECT_EQ(pow2_above(GetParam().unit, GetParam().span), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Quotients, Pow2Above,
                         ::testing::Values(Pow2Case{"Zero", 10.0, 5.0, 1}, Pow2Case{"One", 1.0, 1.0, 2},
                                           Pow2Case{"JustBelowPower", 1.0, 1023.0, 1024},
                                           Pow2Case{"ExactPower", 1.0, 1024.0, 2048},
                                           Pow2Case{"Fractional", 0.5, 600.9, 2048},
                                           Pow2Case{"Resolution", 1.0, 3e6, 4194304}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Provider, TextsAreExactAndCaseSensitive) {
    const std::pair<Provider, std::string> names[] = {{Provider::MOCK, "MOCK"},
                                                      {Provider::LOCAL, "LOCAL"},
                                                      {Provider::AWS, "AWS"},
                                                      {Provider::HTTP, "HTTP"}};
    for (const auto& [provider, text] : names) {
        EXPECT_EQ(provider_to_string(provider), text);
        EXPECT_EQ(provider_from_string(text), provider);
    }
    // A value outside the enumerators must still give a text, since an enum can hold any number
    // cast into it.
    EXPECT_EQ(provider_to_string(static_cast<Provider>(7)), "UNKNOWN");
    EXPECT_EQ(provider_to_string(Provider::UNKNOWN), "UNKNOWN");
    EXPECT_EQ(provider_from_string("local"), Provider::UNKNOWN);
    // The text UNKNOWN and unrecognised texts give the same value, -1, so a caller cannot tell
    // them apart by the result.
    EXPECT_EQ(static_cast<int>(provider_from_string("UNKNOWN")), -1);
}

TEST(CollectionRecord, StartsZeroedAndWrapsIntoACollection) {
    auto record = std::make_shared<TMCMetadata>(std::vector<IQFile>{}, false, true, true, 5, 4096, 0,
                                                TileSize{512, 256}, 1e6, 2.0);
    // A new record starts as MOCK and not as UNKNOWN, so a provider that was never set looks like
    // a valid one.
    EXPECT_EQ(record->provider, Provider::MOCK);
    EXPECT_EQ(record->descriptionImage.provider, Provider::MOCK);
    EXPECT_EQ(record->timestamp, 0);
    EXPECT_EQ(record->bounds.power.max, 0.0);
    EXPECT_EQ(record->encryption_key, Bytes32{});
    EXPECT_EQ(record->encryption_iv, Bytes16{});
    EXPECT_TRUE(record->dateText.empty());
    EXPECT_EQ(record->limitNumFFTs, 5u);
    // The frequency step is divided by the tile width, 512, and not by the height, 256.
    EXPECT_DOUBLE_EQ(record->hz_per_pixel(), 1e6 / 512);

    record->uuid = "1234";
    record->version = "2.1.1";
    // The collection takes its own copy of the uuid and the leading number of the version text, 2
    // from 2.1.1, but shares the record itself. The record must therefore be filled in before it
    // is wrapped: a later change shows through metadata but not in the copied uuid.
    const TelCollection collection(record);
    EXPECT_EQ(collection.uuid, "1234");
    EXPECT_EQ(collection.version, 2);
    EXPECT_EQ(collection.metadata, record);
    record->uuid = "changed later";
    EXPECT_EQ(collection.uuid, "1234");
}

TEST(CollectionRecord, DerivedTextsComeFromTheBounds) {
    TMCMetadata record({}, false, false, false, 0, 1024, 0, {64, 64}, 1.0, 1.0);
    record.bounds.time = {1755608709.75, 1755608800.0};
    record.bounds.freq = {1.0e9, 1.0015e9};
    // The texts are not kept in step with the bounds, so this call has to come after the bounds
    // are set. The start time's 0.75 s is dropped and not rounded up, which leaves second 09, and
    // the bandwidth is 1.0015e9 - 1.0e9 = 1.5e6 Hz.
    record.compute_derived_texts();
    EXPECT_EQ(record.dateText, "08/19/25");
    EXPECT_EQ(record.timeText, "01:05:09 PM");
    EXPECT_EQ(record.dateTimeText, "2025-08-19 13:05:09 UTC");
    EXPECT_EQ(record.bandwidthText, "1.500 MHz");
}

}  // namespace
}  // namespace telmora
