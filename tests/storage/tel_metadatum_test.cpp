// Tile index records: the 88-byte layout, ordering, metadata-file writing and loading.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "common/storage/hashing.h"
#include "common/storage/tel_metadatum.h"
#include "tests/storage/storage_fixtures.h"
#include "tests/support/file_contents.h"

namespace telmora {
namespace {

using storage_test::CapturingLogger;
using storage_test::ScratchDir;

// Builds tile index records, serializes them into 88-byte pieces, and checks what the record
// reader, the comparators, the loaders and the metadata-file writer make of them. The helpers
// tel(), records_of() and le64() create entries, lay them end to end as in a file, and read single
// fields without going through from_record. The tests on MetadataFile start from a three-record
// file in a scratch folder of their own and often overwrite it. loadTMM and loadIQM give sets with
// unique keys, while the fragmented loaders keep entries with equal keys.
Bytes32 digest_of(std::uint32_t seed) {
    const auto bytes = storage_test::pattern_bytes(32, seed);
    Bytes32 hash{};
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    return hash;
}

TelMetadatumPtr tel(std::int64_t ti, std::int64_t fi, std::int64_t tz, std::int64_t fz, std::uint64_t start = 0,
                    std::uint64_t size = 100, std::uint64_t file = 0) {
    // The hash depends on ti alone, so entries with the same ti share it; the tests tell
    // duplicates apart by their start offset instead.
    return std::make_shared<TelMetadatum>(ti, fi, tz, fz, start, size, file, digest_of(static_cast<std::uint32_t>(ti + 7)));
}

std::vector<std::uint8_t> records_of(const std::vector<TelMetadatumPtr>& list) {
    std::vector<std::uint8_t> bytes;
    MetadatumRecord record{};
    for (const auto& entry : list) {
        // The one record buffer is reused: serialize overwrites it and the insert copies it out
        // before the next entry.
        entry->serialize(record);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

std::uint64_t le64(const MetadatumRecord& r, std::size_t offset) {
    std::uint64_t value = 0;
    // Goes from the highest byte down, so the byte at the offset ends up lowest: 08 07 06 05 04 03
    // 02 01 gives 0x0102030405060708, whatever the byte order of the machine.
    for (int i = 7; i >= 0; --i) value = (value << 8) | r[offset + static_cast<std::size_t>(i)];
    return value;
}

TEST(MetadatumRecord, LayoutIsLittleEndianAtFixedOffsets) {
    const Bytes32 hash = digest_of(99);
    // The fields all hold different values, so two swapped fields would be noticed, and the
    // negative ones check that the sign survives storage.
    const TelMetadatum record(0x0102030405060708, -2, 3, -4, 0x1122334455667788ull, 4096, 17, hash);
    MetadatumRecord bytes{};
    record.serialize(bytes);
    EXPECT_EQ(bytes[0], 0x08);  // lowest byte of ti first
    EXPECT_EQ(bytes[7], 0x01);
    EXPECT_EQ(le64(bytes, 0), 0x0102030405060708ull);
    EXPECT_EQ(static_cast<std::int64_t>(le64(bytes, 8)), -2);
    EXPECT_EQ(le64(bytes, 16), 3u);
    EXPECT_EQ(static_cast<std::int64_t>(le64(bytes, 24)), -4);
    EXPECT_EQ(le64(bytes, 32), 0x1122334455667788ull);
    EXPECT_EQ(le64(bytes, 40), 4096u);
    EXPECT_EQ(le64(bytes, 48), 17u);
    // Seven fields of eight bytes put the hash at offset 56, and its 32 bytes end the record at
    // 88.
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), bytes.begin() + 56));

    const auto back = TelMetadatum::from_record(bytes);
    EXPECT_EQ(back->ti, record.ti);
    EXPECT_EQ(back->fi, -2);
    EXPECT_EQ(back->tz, 3);
    EXPECT_EQ(back->fz, -4);
    EXPECT_EQ(back->startBytes, record.startBytes);
    EXPECT_EQ(back->sizeBytes, 4096u);
    // The end offset has no place in the record; reading computes it again as start plus size.
    EXPECT_EQ(back->stopByte, record.startBytes + 4096);
    EXPECT_EQ(back->file, 17u);
    EXPECT_EQ(back->hash, hash);

    // Both record kinds share one layout and nothing in the bytes tells them apart, so the caller
    // must choose the right reader. Later tests use this to load one file as either kind.
    const IQMetadatum iq(5, 6, 7, 8, 10, 20, 2, hash);
    iq.serialize(bytes);
    EXPECT_EQ(le64(bytes, 16), 7u);  // fes where tz sits
    EXPECT_EQ(le64(bytes, 24), 8u);  // ci where fz sits
    const auto iq_back = IQMetadatum::from_record(bytes);
    EXPECT_EQ(iq_back->fes, 7);
    EXPECT_EQ(iq_back->ci, 8);
    EXPECT_EQ(iq_back->stopByte, 30u);
}

TEST(MetadatumRecord, TextForms) {
    const TelMetadatum record(1, -2, 3, 4, 10, 20, 0, Bytes32{});
    EXPECT_EQ(record.key_string(), "ti(1) fi(-2) tz(3) fz(4)");
    // The text leaves out the file number and the hash; the duplicate error of loadTMM is built
    // from this same form.
    EXPECT_EQ(record.to_string(), "ti(1) fi(-2) tz(3) fz(4) startBytes(10) sizeBytes(20) stopByte(30)");
    EXPECT_EQ(IQMetadatum(1, 2, 3, 4, 0, 0, 0, Bytes32{}).key_string(), "ti(1) fi(2) fes(3) ci(4)");
}

struct InvalidRecordCase {
    const char* name;
    friend void PrintTo(const InvalidRecordCase& c, std::ostream* os) { *os << c.name; }
    std::uint64_t start;
    std::uint64_t size;
};

class InvalidRecord : public ::testing::TestWithParam<InvalidRecordCase> {};

TEST_P(InvalidRecord, IsRefusedByTheRecordReaderAndTheLoaders) {
    const TelMetadatum record(0, 0, 0, 0, GetParam().start, GetParam().size, 0, Bytes32{});
    MetadatumRecord bytes{};
    // serialize accepts out-of-range values without complaint; the check takes place when a record
    // is read.
    record.serialize(bytes);
    EXPECT_THROW(TelMetadatum::from_record(bytes), std::runtime_error);
    EXPECT_THROW(IQMetadatum::from_record(bytes), std::runtime_error);

    ScratchDir dir;
    const std::string path = dir.file("bad.tmm");
    // A good record comes first, so the bad one begins at byte 88, the position that the error
    // message has to give.
    auto file_bytes = records_of({tel(1, 1, 0, 0)});
    file_bytes.insert(file_bytes.end(), bytes.begin(), bytes.end());
    test::write_file_bytes(path, file_bytes);
    try {
        loadTMM(path, false, nullptr, 0, "");
        FAIL() << "expected the record to be refused";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("byte 88 of " + path), std::string::npos) << error.what();
    }
    EXPECT_THROW(loadFragmentedIQM(path, nullptr, ""), std::runtime_error);
}

// SizeOf2GiB is 2147483648, one more than a signed 32-bit integer holds. In EndOverflows the size
// of 100 is harmless by itself, but the end wraps round to 89, so the sum has to be checked too.
INSTANTIATE_TEST_SUITE_P(Fields, InvalidRecord,
                         ::testing::Values(InvalidRecordCase{"SizeOf2GiB", 0, 1ull << 31},
                                           InvalidRecordCase{"HugeSize", 5, ~0ull},
                                           InvalidRecordCase{"EndOverflows", ~0ull - 10, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OrderCase {
    const char* name;
    friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
    TelMetadatumPtr smaller;
    TelMetadatumPtr larger;
};

class MetadatumOrder : public ::testing::TestWithParam<OrderCase> {};

// Both directions are tested because a comparator that returned true both ways would break the
// ordering of the set. metadatum_not_after is the "less or equal" form of the same order.
TEST_P(MetadatumOrder, ComparesZoomsBeforePositions) {
    const TelMetadatumPtrComp less;
    EXPECT_TRUE(less(GetParam().smaller, GetParam().larger));
    EXPECT_FALSE(less(GetParam().larger, GetParam().smaller));
    EXPECT_TRUE(metadatum_not_after(*GetParam().smaller, *GetParam().larger));
    EXPECT_FALSE(metadatum_not_after(*GetParam().larger, *GetParam().smaller));
}

// In the first four cases the deciding key disagrees with keys of lower rank wherever they differ:
// in TimeZoomFirst the smaller entry has the larger ti, fi and fz, yet tz 0 against 1 decides. The
// signed cases would come out reversed if -1 were compared as an unsigned number.
INSTANTIATE_TEST_SUITE_P(
    Keys, MetadatumOrder,
    ::testing::Values(OrderCase{"TimeZoomFirst", tel(5, 9, 0, 3), tel(0, 0, 1, 0)},
                      OrderCase{"FreqZoomSecond", tel(9, 9, 1, 0), tel(0, 0, 1, 1)},
                      OrderCase{"TimeIndexThird", tel(0, 9, 2, 2), tel(1, 0, 2, 2)},
                      OrderCase{"FreqIndexLast", tel(4, 0, 2, 2), tel(4, 1, 2, 2)},
                      OrderCase{"SignedKeys", tel(-1, 0, 0, 0), tel(0, 0, 0, 0)},
                      OrderCase{"SignedZoom", tel(0, 0, -1, 5), tel(0, 0, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// A set treats two entries as duplicates when neither is less than the other, so start, size and
// file number must stay out of the comparison.
TEST(MetadatumOrder, EqualKeysAreEquivalentWhateverTheirPosition) {
    const TelMetadatumPtrComp less;
    const auto a = tel(3, 4, 1, 1, 0, 10, 0);
    const auto b = tel(3, 4, 1, 1, 500, 99, 7);
    EXPECT_FALSE(less(a, b));
    EXPECT_FALSE(less(b, a));
    EXPECT_TRUE(metadatum_not_after(*a, *b));
    EXPECT_TRUE(metadatum_not_after(*b, *a));

    const IQMetadatumPtrComp iq_less;
    // Parameters follow the order ti, fes, ci, while the comparisons below show that the keys rank
    // as fes, then ci, then ti.
    auto iq = [](std::int64_t ti, std::int64_t fes, std::int64_t ci) {
        return std::make_shared<IQMetadatum>(ti, 0, fes, ci, 0, 1, 0, Bytes32{});
    };
    EXPECT_TRUE(iq_less(iq(9, 0, 1), iq(0, 1, 0)));
    EXPECT_TRUE(iq_less(iq(9, 1, 0), iq(0, 1, 1)));
    EXPECT_TRUE(iq_less(iq(0, 1, 1), iq(1, 1, 1)));
}

class MetadataFile : public ::testing::Test {
protected:
    // Three records in file order: keys not in comparator order, plus a duplicate of the first keys.
    void SetUp() override {
        // The tiles follow one another: 0 to 100, 100 to 150, 150 to 220. In comparator order the
        // file reads third, first, second, because second has the higher time zoom.
        first = tel(2, 0, 0, 0, 0, 100);
        second = tel(0, 0, 1, 0, 100, 50);
        third = tel(1, 0, 0, 0, 150, 70);
        path = dir.file("c.tmm");
        test::write_file_bytes(path, records_of({first, second, third}));
    }

    ScratchDir dir;
    std::string path;
    TelMetadatumPtr first, second, third;
};

struct StopCase {
    const char* name;
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
    std::int64_t stop;
    std::size_t records;
};

// WithParamInterface adds a parameter to the existing fixture, so SetUp writes the file anew for
// each stop offset.
class MetadataFileStops : public MetadataFile, public ::testing::WithParamInterface<StopCase> {};

TEST_P(MetadataFileStops, ReadsWholeRecordsUpToTheStopOffset) {
    const auto set = loadTMM(path, false, nullptr, GetParam().stop, "");
    EXPECT_EQ(set->size(), GetParam().records);
}

// Zero and negative offsets mean no limit. Otherwise a record is read whole if it begins before
// the offset: 100 lies in the second record, which spans bytes 88 to 176, so two are loaded, while
// exactly 88 gives one.
INSTANTIATE_TEST_SUITE_P(Offsets, MetadataFileStops,
                         ::testing::Values(StopCase{"None", 0, 3}, StopCase{"Negative", -1, 3},
                                           StopCase{"OneRecord", 88, 1}, StopCase{"InsideSecond", 100, 2},
                                           StopCase{"TwoRecords", 176, 2}, StopCase{"PastEnd", 10000, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MetadataFile, LoadsInComparatorOrderAndIgnoresATrailingPiece) {
    auto bytes = test::read_file_bytes(path);
    // Twelve more bytes are too few for a record, so the loader must drop them without an error
    // and still return the three whole ones.
    bytes.resize(bytes.size() + 12, 0xee);
    test::write_file_bytes(path, bytes);
    const auto set = loadTMM(path, false, nullptr, 0, "");
    ASSERT_EQ(set->size(), 3u);
    auto it = set->begin();
    EXPECT_EQ((*it)->ti, 1);
    EXPECT_EQ((*++it)->ti, 2);
    EXPECT_EQ((*++it)->tz, 1);
    EXPECT_EQ((*set->begin())->hash, third->hash);
    EXPECT_EQ((*set->begin())->stopByte, 220u);
}

TEST_F(MetadataFile, DuplicatesAreSkippedRefusedOrKeptByLoader) {
    // Has the four keys of first but a different position and size, so the loaded entry shows
    // which of the two was kept.
    const auto duplicate = tel(2, 0, 0, 0, 900, 11);
    test::write_file_bytes(path, records_of({first, second, duplicate}));

    const auto skipped = loadTMM(path, true, nullptr, 0, "");
    ASSERT_EQ(skipped->size(), 2u);
    EXPECT_EQ((*skipped->begin())->startBytes, 0u);  // the first one read stays

    try {
        loadTMM(path, false, nullptr, 0, "");
        FAIL() << "expected a duplicate error";
    } catch (const std::runtime_error& error) {
        // The message gives the entry just read first, then the one already in the set, so
        // swapping them would break this exact comparison.
        EXPECT_EQ(std::string(error.what()), "Duplicate metadatum in " + path + ": " + duplicate->to_string() + " vs " +
                                                 first->to_string());
    }

    // The fragmented loader keeps both entries, since its container allows equal keys.
    const auto fragments = loadFragmentedTMM(path, nullptr, "");
    ASSERT_EQ(fragments->size(), 3u);
    EXPECT_EQ((*fragments->begin())->startBytes, 0u);  // equal keys keep file order
    EXPECT_EQ((*std::next(fragments->begin()))->startBytes, 900u);

    // Read as IQ records, tz and fz become fes and ci, so first and duplicate still have equal
    // keys and the same two policies apply.
    EXPECT_THROW(loadIQM(path, false, nullptr, 0, ""), std::runtime_error);
    EXPECT_EQ(loadIQM(path, true, nullptr, 0, "")->size(), 2u);
    EXPECT_EQ(loadFragmentedIQM(path, nullptr, "")->size(), 3u);
}

TEST_F(MetadataFile, WholeFileHashIsCheckedBeforeAnyRecord) {
    const std::string actual = blake3_file_hex(path);
    // The hash covers the whole file even when the stop offset of 88 lets only one record in;
    // passing the hash of the first 88 bytes would be a mismatch.
    EXPECT_EQ(loadTMM(path, false, nullptr, 88, actual)->size(), 1u);
    EXPECT_EQ(loadFragmentedTMM(path, nullptr, actual)->size(), 3u);

    const std::string wrong(64, '0');
    // The messages are compared exactly, so the lower-case "hash" for loadFragmentedTMM is part of
    // what is checked.
    struct Loader {
        const char* message;
        std::function<void()> load;
    };
    const Loader loaders[] = {
        {"Hash mismatch for {} during loadTMM.", [&] { loadTMM(path, false, nullptr, 88, wrong); }},
        {"Hash mismatch for {} during loadIQM.", [&] { loadIQM(path, false, nullptr, 0, wrong); }},
        {"hash mismatch for {} during loadFragmentedTMM.", [&] { loadFragmentedTMM(path, nullptr, wrong); }},
        {"Hash mismatch for {} during loadFragmentedIQM.", [&] { loadFragmentedIQM(path, nullptr, wrong); }},
    };
    for (const auto& loader : loaders) {
        std::string expected = loader.message;
        expected.replace(expected.find("{}"), 2, path);
        try {
            loader.load();
            ADD_FAILURE() << "no mismatch for " << expected;
        } catch (const std::runtime_error& error) {
            // The computed hash comes before the expected one.
            EXPECT_EQ(std::string(error.what()), expected + " " + actual + " vs " + wrong);
        }
    }

    const std::string missing = dir.file("missing.tmm");
    EXPECT_THROW(loadTMM(missing, false, nullptr, 0, wrong), std::runtime_error);
    try {
        // An empty expected hash turns the comparison off, so a missing file is reported as a
        // failure to open.
        loadTMM(missing, false, nullptr, 0, "");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to open " + missing);
    }
}

TEST_F(MetadataFile, EmptyFileIsAnEmptySet) {
    test::write_file_bytes(path, {});
    // The digest of no bytes matches an empty file, so the hash check passes and the result is an
    // empty set rather than an error.
    EXPECT_TRUE(loadTMM(path, false, nullptr, 0, blake3_hex(nullptr, 0))->empty());
    EXPECT_TRUE(loadFragmentedIQM(path, nullptr, "")->empty());
}

TEST_F(MetadataFile, WriteProducesOrderedRecordsAndTheirHash) {
    auto set = std::make_shared<TelMetadatumSet>();
    set->insert({first, second, third});
    const std::string out = dir.file("final.tmm");
    std::string hash;
    ASSERT_TRUE(write_metadata_file(out, set, nullptr, &hash));
    const auto bytes = test::read_file_bytes(out);
    // The set was filled as first, second, third, but the file must follow the comparator order.
    EXPECT_EQ(bytes, records_of({third, first, second}));
    EXPECT_EQ(bytes.size(), 264u);
    // The returned hash has to match the bytes on disk, as it can later be handed to a loader as
    // the expected value.
    EXPECT_EQ(hash, blake3_file_hex(out));
    EXPECT_TRUE(test::temporaries_beside(out).empty());

    auto iq_set = std::make_shared<IQMetadatumSet>();
    iq_set->insert(std::make_shared<IQMetadatum>(1, 2, 3, 4, 5, 6, 7, digest_of(1)));
    const std::string iq_out = dir.file("final.iqm");
    // The hash pointer is optional; here the digest is taken from the finished file instead.
    ASSERT_TRUE(write_metadata_file(iq_out, iq_set, nullptr));
    const auto iq_loaded = loadIQM(iq_out, false, nullptr, 0, blake3_file_hex(iq_out));
    ASSERT_EQ(iq_loaded->size(), 1u);
    EXPECT_EQ((*iq_loaded->begin())->hash, digest_of(1));
}

TEST_F(MetadataFile, FailedWriteLeavesThePreviousFileAndReportsIt) {
    const auto before = test::read_file_bytes(path);
    auto set = std::make_shared<TelMetadatumSet>();
    set->insert(first);

    CapturingLogger log;
    const std::string missing_dir = dir.file("no/such/dir/x.tmm");
    // A preset text shows that a failed write does not touch the caller's hash.
    std::string hash = "unchanged";
    // The writer does not create missing folders, so this fails before any record is written, with
    // a false result and a log line instead of an exception.
    EXPECT_FALSE(write_metadata_file(missing_dir, set, log.logger(), &hash));
    EXPECT_TRUE(log.contains("error Unable to write metadata file " + missing_dir + ": cannot create " + missing_dir + "."))
        << log.text();
    EXPECT_EQ(hash, "unchanged");

    // A directory squatting on the final name makes the rename fail: the old content must stay.
    const std::string blocked = dir.file("blocked.tmm");
    std::filesystem::create_directories(std::filesystem::path(blocked) / "inner");
    EXPECT_FALSE(write_metadata_file(blocked, set, log.logger()));
    EXPECT_TRUE(log.contains("error Unable to write metadata file " + blocked + ": cannot rename " + blocked + "."))
        << log.text();
    // When the rename fails, the temporary file has already been written, so the writer has to
    // remove it itself.
    EXPECT_TRUE(test::temporaries_beside(blocked).empty());
    EXPECT_EQ(test::read_file_bytes(path), before);
}

}  // namespace
}  // namespace telmora
