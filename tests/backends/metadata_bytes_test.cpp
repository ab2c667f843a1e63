/*
 * Serializes small index entries into byte buffers and checks how loadTMM and loadIQM read them.
 * One case table drives both loaders: entries become records, padding is appended, the expected
 * hash is taken over the padded buffer, and the outcome is compared with an entry count and a log
 * message. A refused load shows up as a null set together with its message in the captured log. A
 * separate test alters a record after its hash was taken.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

// Records of spectrogram entries (ti, tz) with start byte `start`, in the given order.
struct Entry {
    std::int64_t ti;
    std::int64_t tz;
    std::uint64_t start;
    std::uint64_t size = 10;
};

// One record array serves the whole loop, since the insert copies it out before the next serialize
// overwrites it. Records keep the order of the entries, so record i starts at byte 88 * i.
std::vector<std::uint8_t> tmm_bytes(const std::vector<Entry>& entries) {
    std::vector<std::uint8_t> bytes;
    MetadatumRecord record{};
    for (const auto& e : entries) {
        Bytes32 hash{};
        // Keeps only the low byte of the start: 100 stays 100, while 300 becomes 44.
        hash[0] = static_cast<std::uint8_t>(e.start);
        TelMetadatum(e.ti, 0, e.tz, 0, e.start, e.size, 0, hash).serialize(record);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

// Records have the same length as those of tmm_bytes, so the byte offsets in the case table hold
// for both loaders.
std::vector<std::uint8_t> iqm_bytes(const std::vector<Entry>& entries) {
    std::vector<std::uint8_t> bytes;
    MetadatumRecord record{};
    for (const auto& e : entries) {
        IQMetadatum(e.ti, 0, e.tz, 0, e.start, e.size, 0, Bytes32{}).serialize(record);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

std::string upper(std::string text) {
    // The parameter is unsigned because std::toupper is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

enum class Hash { None, Right, UpperCase, Wrong };

struct BytesCase {
    const char* name;
    std::vector<Entry> entries;
    std::size_t extra_bytes;  // appended after the records
    bool skip_duplicates;
    std::int64_t stop_offset;
    Hash hash;
    int expected;  // entries read, -1 for a refused load
    std::uint64_t first_start = 0;  // start byte of the first entry in set order
    const char* log = "";
};

class MetadataBytesTest : public ::testing::TestWithParam<BytesCase> {};

std::string expected_hash(const std::vector<std::uint8_t>& bytes, Hash hash) {
    const std::string right = blake3_hex(bytes.data(), bytes.size());
    switch (hash) {
        case Hash::None: return "";
        case Hash::Right: return right;
        case Hash::UpperCase: return upper(right);
        case Hash::Wrong: return std::string(64, '0');
    }
    return "";
}

TEST_P(MetadataBytesTest, SpectrogramIndex) {
    test::register_test_loggers();
    test::ScopedLogCapture log("Http");
    const auto& c = GetParam();
    auto bytes = tmm_bytes(c.entries);
    bytes.resize(bytes.size() + c.extra_bytes, 0xab);
    const auto set = loadTMM(bytes, c.skip_duplicates, spdlog::get("Http"), c.stop_offset, expected_hash(bytes, c.hash));
    // Tested before the cast below, which would turn -1 into a huge count. Null means a refused
    // load, whereas empty input gives a set that exists and holds nothing.
    if (c.expected < 0) {
        EXPECT_EQ(set, nullptr);
    } else {
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->size(), static_cast<std::size_t>(c.expected));
        // Dereferencing begin() of an empty set is undefined, and two of the cases have no
        // entries.
        if (!set->empty()) {
            EXPECT_EQ((*set->begin())->startBytes, c.first_start);
        }
    }
    EXPECT_TRUE(log.contains(c.log)) << log.text();
}

TEST_P(MetadataBytesTest, IqIndex) {
    test::register_test_loggers();
    test::ScopedLogCapture log("Http");
    const auto& c = GetParam();
    auto bytes = iqm_bytes(c.entries);
    bytes.resize(bytes.size() + c.extra_bytes, 0xab);
    const auto set = loadIQM(bytes, c.skip_duplicates, spdlog::get("Http"), c.stop_offset, expected_hash(bytes, c.hash));
    if (c.expected < 0) {
        EXPECT_EQ(set, nullptr);
    } else {
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->size(), static_cast<std::size_t>(c.expected));
    }
    // The IQ loader names itself in its messages.
    std::string expected_log = c.log;
    // The lengths 7 and 19 are those of the searched texts. For example, "error Duplicate
    // metadatum in bytes" becomes "error Duplicate iq metadatum in bytes".
    if (auto at = expected_log.find("loadTMM"); at != std::string::npos) expected_log.replace(at, 7, "loadIQM");
    if (auto at = expected_log.find("Duplicate metadatum"); at != std::string::npos)
        expected_log.replace(at, 19, "Duplicate iq metadatum");
    EXPECT_TRUE(log.contains(expected_log)) << log.text();
}

// A record is read when it starts before the stop offset: 88 admits only the first, while 89 also
// admits the one at byte 88 and reads it whole. Stops of 0 or less set no limit. The 24 trailing
// bytes are too few for a record. One oversized entry refuses the whole load, even though the
// record before it is good.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataBytesTest,
    ::testing::Values(
        BytesCase{"Empty", {}, 0, true, 0, Hash::None, 0},
        BytesCase{"EmptyWithItsHash", {}, 0, true, 0, Hash::Right, 0},
        BytesCase{"TrailingBytesIgnored", {{1, 0, 100}, {2, 0, 200}}, 24, true, 0, Hash::None, 2, 100},
        BytesCase{"StopAtSecondRecord", {{1, 0, 100}, {2, 0, 200}, {3, 0, 300}}, 0, true, 88, Hash::None, 1, 100},
        BytesCase{"StopInsideSecondRecord", {{1, 0, 100}, {2, 0, 200}, {3, 0, 300}}, 0, true, 89, Hash::None, 2, 100},
        BytesCase{"ZeroStopReadsAll", {{1, 0, 100}, {2, 0, 200}, {3, 0, 300}}, 0, true, 0, Hash::None, 3, 100},
        BytesCase{"NegativeStopReadsAll", {{1, 0, 100}, {2, 0, 200}}, 0, true, -7, Hash::None, 2, 100},
        BytesCase{"OrderedByZoomThenTime", {{5, 1, 100}, {9, 0, 200}, {1, 0, 50}}, 0, true, 0, Hash::None, 3, 50},
        BytesCase{"DuplicateSkippedKeepsFirst", {{1, 0, 100}, {1, 0, 200}}, 0, true, 0, Hash::None, 1, 100},
        BytesCase{"DuplicateRefused", {{1, 0, 100}, {1, 0, 200}}, 0, false, 0, Hash::None, -1, 0,
                  "error Duplicate metadatum in bytes"},
        BytesCase{"RightHash", {{1, 0, 100}}, 0, true, 0, Hash::Right, 1, 100},
        BytesCase{"HashInUpperCase", {{1, 0, 100}}, 0, true, 0, Hash::UpperCase, -1, 0,
                  "error hash mismatch for bytes during loadTMM"},
        BytesCase{"WrongHash", {{1, 0, 100}}, 0, true, 0, Hash::Wrong, -1, 0,
                  "error hash mismatch for bytes during loadTMM"},
        BytesCase{"OversizedTile", {{1, 0, 100}, {2, 0, 200, kMaxTileBytes + 1}}, 0, true, 0, Hash::None, -1, 0,
                  "error Bad record at byte 88 during loadTMM"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetadataBytesTamperTest, EmptyExpectedHashLoadsATamperedBody) {
    auto bytes = tmm_bytes({{1, 0, 100}});
    const std::string hash = blake3_hex(bytes.data(), bytes.size());
    // The low byte of the size goes from 10 to 11, so the record still parses but no longer
    // matches its hash.
    bytes[40] ^= 1;  // a different size
    EXPECT_EQ(loadTMM(bytes, true, nullptr, 0, hash), nullptr);
    const auto set = loadTMM(bytes, true, nullptr, 0, "");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ((*set->begin())->sizeBytes, 11u);
}

}  // namespace
}  // namespace telmora
