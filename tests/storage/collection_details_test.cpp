// The collection details file: buffer layout, verification, clear and enciphered files.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "common/storage/cipher.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "tests/storage/storage_fixtures.h"
#include "tests/support/file_contents.h"

namespace telmora {
namespace {

using storage_test::CapturingLogger;
using storage_test::ScratchDir;

// Gives nearly every member a distinct, non-default value, so a swapped or dropped field shows up
// in the comparison. Three members are set to values that a reader must not give back: the
// provider, the description image and the version.
std::shared_ptr<TMCMetadata> sample_record() {
    auto record = std::make_shared<TMCMetadata>(
        std::vector<IQFile>{IQFile("blc1_guppi_a.raw", "0123456789abcdef0123456789abcdef"),
                            IQFile("blc1_guppi_b.raw", "fedcba9876543210fedcba9876543210")},
        true, true, false, 77, 4096, 1024, TileSize{256, 128}, 2.5e5, 0.75);
    record->provider = Provider::AWS;
    record->description = "Voyager 1 carrier";
    record->descriptionImage = {Provider::HTTP, "bucket", "key.png"};  // never stored
    // Falls 47109 seconds into its UTC day, which is 13:05:09; the round-trip test expects that as
    // the derived date text.
    record->timestamp = 1755608709;
    // The frequency range spans 8.4015e9 - 8.4e9 = 1.5e6 Hz, from which the reader derives the
    // bandwidth text "1.500 MHz".
    record->bounds = {{1755608709.5, 1755609000.0}, {8.4e9, 8.4015e9}, {-12.5, 40.25}};
    record->maxTimeZoom = 6;
    record->maxFreqZoom = 9;
    // The second setting has an empty channel list on purpose: an empty list is valid and must
    // come back empty, whereas a list that is absent makes verification fail.
    record->frontEndSettings = {{{1.0, 2.0}, {3.0, 4.0}, {{3.0, 3.5}, {3.5, 4.0}}}, {{5.0, 6.0}, {7.0, 8.0}, {}}};
    record->uiFreqSpanHz = {10.0, 1.5e6};
    record->uiTimeSpanSec = {0.01, 290.5};
    record->status = "processing";
    record->tmmHash = std::string(64, 'a');
    record->iqmHash = "";
    record->version = "9.9.9";
    record->uuid = "3b241101-e2bb-4255-8caf-4136c566a962";
    return record;
}

// Compares only what survives a round trip; provider, version, description image and key are left
// to the callers because their values depend on how the file was read. The ASSERT lines leave this
// helper, not the calling test, so a caller carries on after a size mismatch.
void expect_same_stored_members(const TMCMetadata& read, const TMCMetadata& written) {
    EXPECT_EQ(read.basename, written.basename);
    EXPECT_EQ(read.description, written.description);
    // Has to stop here on a mismatch, since the loop indexes both lists by the size of the one
    // that was read.
    ASSERT_EQ(read.iqFiles.size(), written.iqFiles.size());
    for (std::size_t i = 0; i < read.iqFiles.size(); ++i) {
        EXPECT_EQ(read.iqFiles[i].filename, written.iqFiles[i].filename);
        EXPECT_EQ(read.iqFiles[i].md5Sum, written.iqFiles[i].md5Sum);
    }
    EXPECT_EQ(read.enableIQ, written.enableIQ);
    EXPECT_EQ(read.swapIQ, written.swapIQ);
    EXPECT_EQ(read.invChanOrder, written.invChanOrder);
    EXPECT_EQ(read.limitNumFFTs, written.limitNumFFTs);
    EXPECT_EQ(read.nfft, written.nfft);
    EXPECT_EQ(read.overlap, written.overlap);
    EXPECT_EQ(read.timestamp, written.timestamp);
    // Exact equality is intended for the floating-point members: they are stored in binary, so no
    // rounding is allowed for.
    EXPECT_EQ(read.bounds.time.min, written.bounds.time.min);
    EXPECT_EQ(read.bounds.freq.max, written.bounds.freq.max);
    EXPECT_EQ(read.bounds.power.min, written.bounds.power.min);
    EXPECT_EQ(read.bounds.power.max, written.bounds.power.max);
    EXPECT_EQ(read.maxTimeZoom, written.maxTimeZoom);
    EXPECT_EQ(read.maxFreqZoom, written.maxFreqZoom);
    ASSERT_EQ(read.frontEndSettings.size(), written.frontEndSettings.size());
    for (std::size_t i = 0; i < read.frontEndSettings.size(); ++i) {
        const auto& r = read.frontEndSettings[i];
        const auto& w = written.frontEndSettings[i];
        EXPECT_EQ(r.timeSec.max, w.timeSec.max);
        EXPECT_EQ(r.freqHz.min, w.freqHz.min);
        ASSERT_EQ(r.channelsHz.size(), w.channelsHz.size());
        for (std::size_t c = 0; c < r.channelsHz.size(); ++c) EXPECT_EQ(r.channelsHz[c].max, w.channelsHz[c].max);
    }
    EXPECT_EQ(read.tileSize.width, written.tileSize.width);
    EXPECT_EQ(read.tileSize.height, written.tileSize.height);
    EXPECT_EQ(read.gridHz, written.gridHz);
    EXPECT_EQ(read.gridSec, written.gridSec);
    EXPECT_EQ(read.uiFreqSpanHz.max, written.uiFreqSpanHz.max);
    EXPECT_EQ(read.uiTimeSpanSec.min, written.uiTimeSpanSec.min);
    EXPECT_EQ(read.status, written.status);
    EXPECT_EQ(read.tmmHash, written.tmmHash);
    EXPECT_EQ(read.iqmHash, written.iqmHash);
    EXPECT_EQ(read.uuid, written.uuid);
}

// A vtable offset is 4 + 2 * slot, so 8 is slot 2, 54 is slot 25 and 56 is slot 26. Files already
// on disk are read by these offsets, so a new field has to go after the last slot; inserting one
// earlier would make old files be misread.
TEST(CollectionDetailsLayout, FieldSlotsAreFixed) {
    EXPECT_EQ(fb::TMCMetadata::VT_PROVIDER, 4);
    EXPECT_EQ(fb::TMCMetadata::VT_BASENAME, 8);  // slot 1 stays reserved
    EXPECT_EQ(fb::TMCMetadata::VT_BOUNDS, 28);
    EXPECT_EQ(fb::TMCMetadata::VT_TILESIZE, 36);
    EXPECT_EQ(fb::TMCMetadata::VT_UUID, 54);
    EXPECT_EQ(fb::TMCMetadata::VT_LIMITNUMFFTS, 56);
    // Structs are stored inline without a vtable, so their size is part of the format: a Bounds is
    // three Ranges, 3 * 16 = 48 bytes, and any change would shift the data behind it.
    static_assert(sizeof(fb::Range) == 16 && sizeof(fb::Bounds) == 48 && sizeof(fb::TileSize) == 8);
}

TEST(CollectionDetails, ClearFileRoundTripsStoredMembers) {
    ScratchDir dir;
    const auto record = sample_record();
    CapturingLogger log;
    ASSERT_TRUE(write_collection_details(dir.file("public"), record, log.logger(), false));
    const std::string path = tmc_path(dir.file("public"), record->basename);
    EXPECT_TRUE(log.contains("info Writing collection details to " + path));
    // The writer fills a temporary file and renames it into place, so after a success nothing but
    // the final file may remain.
    EXPECT_TRUE(test::temporaries_beside(path).empty());

    const auto collection = read_collection_details(path, log.logger());
    ASSERT_NE(collection, nullptr);
    const TMCMetadata& read = *collection->metadata;
    expect_same_stored_members(read, *record);
    EXPECT_EQ(read.provider, Provider::LOCAL);  // whatever the record held
    // The version is supplied by the file reader and not by the buffer: the record held "9.9.9",
    // and parsing a buffer directly leaves the version empty.
    EXPECT_EQ(read.version, "2.1.1");
    EXPECT_EQ(read.descriptionImage.bucket, "");  // never stored
    EXPECT_EQ(read.dateTimeText, "2025-08-19 13:05:09 UTC");
    EXPECT_EQ(read.bandwidthText, "1.500 MHz");
    EXPECT_EQ(read.encryption_key, Bytes32{});
    EXPECT_EQ(collection->uuid, record->uuid);
    EXPECT_EQ(collection->version, 2);
}

// Covers the same round trip with enciphering on, then reads the file with no key and with half of
// the key material. Both of those must give null rather than a damaged record.
TEST(CollectionDetails, EncipheredFileNeedsItsKey) {
    ScratchDir dir;
    auto record = sample_record();
    // Must come before the write, because the writer has no key parameter and takes key and IV
    // from the record.
    ASSERT_TRUE(generate_key_and_iv(record->encryption_key, record->encryption_iv));
    CapturingLogger log;
    ASSERT_TRUE(write_collection_details(dir.file("prep"), record, log.logger(), true));
    const std::string path = tmc_path(dir.file("prep"), record->basename);

    flatbuffers::FlatBufferBuilder clear(1024);
    record->to_flatbuffer(clear);
    const auto size = std::filesystem::file_size(path);
    // Block padding always adds 1 to 16 bytes: a clear buffer of 1000 bytes gives (62 + 1) * 16 =
    // 1008, and one of 992 also gives 1008, a whole extra block. An exact match also shows that
    // the file holds no header and no IV, so the IV has to be kept elsewhere.
    EXPECT_EQ(size, (clear.GetSize() / 16 + 1) * 16);

    const auto collection = read_collection_details(path, log.logger(), &record->encryption_key, &record->encryption_iv);
    ASSERT_NE(collection, nullptr);
    expect_same_stored_members(*collection->metadata, *record);
    // The reader hands the key and IV it was given back in the record; they are not stored in the
    // file.
    EXPECT_EQ(collection->metadata->encryption_key, record->encryption_key);
    EXPECT_EQ(collection->metadata->encryption_iv, record->encryption_iv);

    // Without a key the enciphered bytes are taken for a clear buffer, so it is the verifier that
    // turns them down. That is why two warnings follow, one from the verification and one naming
    // the file.
    EXPECT_EQ(read_collection_details(path, log.logger()), nullptr);
    EXPECT_TRUE(log.contains("warning Could not verify TMCMetadata"));
    EXPECT_TRUE(log.contains("warning Failed to parse TMCMetadata from " + path));
    EXPECT_EQ(read_collection_details(path, log.logger(), &record->encryption_key, nullptr), nullptr);

    // Stays last so that the log already holds the messages of the write, the successful read and
    // both failed reads.
    for (const auto& secret : {bytes32_to_hex(record->encryption_key), bytes16_to_hex(record->encryption_iv)})
        EXPECT_FALSE(log.contains(secret));
}

// Equal records must give equal bytes, which the size check on enciphered files also relies on.
// The final comparison shows that a clear file is exactly the finished buffer, with nothing before
// or after it.
TEST(CollectionDetails, SerialisationIsDeterministic) {
    ScratchDir dir;
    const auto record = sample_record();
    flatbuffers::FlatBufferBuilder first(1024), second(1024);
    record->to_flatbuffer(first);
    record->to_flatbuffer(second);
    const std::vector<std::uint8_t> a(first.GetBufferPointer(), first.GetBufferPointer() + first.GetSize());
    const std::vector<std::uint8_t> b(second.GetBufferPointer(), second.GetBufferPointer() + second.GetSize());
    EXPECT_EQ(a, b);
    // A null logger is accepted here, so logging is optional for the writer.
    ASSERT_TRUE(write_collection_details(dir.file("x"), record, nullptr, false));
    EXPECT_EQ(test::read_file_bytes(tmc_path(dir.file("x"), record->basename)), a);
}

// Each unusable input has to end in a null result, not an exception. Except for the junk file, the
// exact warning is checked too, so that the causes stay distinguishable in a log.
TEST(CollectionDetails, UnreadableFilesGiveNull) {
    ScratchDir dir;
    CapturingLogger log;
    const std::string missing = dir.file("missing.tmc");
    EXPECT_EQ(read_collection_details(missing, log.logger()), nullptr);
    EXPECT_TRUE(log.contains("warning Failed to open " + missing + " for reading"));
    const std::string empty = dir.file("empty.tmc");
    test::write_file_bytes(empty, {});
    EXPECT_EQ(read_collection_details(empty, log.logger()), nullptr);
    EXPECT_TRUE(log.contains("warning File " + empty + " is empty"));
    const std::string junk = dir.file("junk.tmc");
    test::write_file_bytes(junk, storage_test::pattern_bytes(200));
    EXPECT_EQ(read_collection_details(junk, log.logger()), nullptr);
    // A folder in the file's place must not be taken for a file of enormous size.
    const std::string folder = dir.file("folder.tmc");
    std::filesystem::create_directories(folder);
    EXPECT_EQ(read_collection_details(folder, log.logger()), nullptr);
    EXPECT_TRUE(log.contains("warning Failed to get size of " + folder)) << log.text();
    // A (sparse) file beyond any collection buffer is refused before it is read.
    const std::string huge = dir.file("huge.tmc");
    test::write_file_bytes(huge, {1});
    // Extends the one-byte file to 2^31 = 2147483648 bytes without writing them, one more than the
    // largest FlatBuffers buffer of 2^31 - 1. The 64-bit operand matters, as shifting a plain int
    // that far does not fit its range.
    std::filesystem::resize_file(huge, std::uint64_t{1} << 31);
    EXPECT_EQ(read_collection_details(huge, log.logger()), nullptr);
    EXPECT_TRUE(log.contains("warning File " + huge + " is too large")) << log.text();
}

TEST(CollectionDetails, FailedWriteIsReportedAndLeavesNoTemporaryFile) {
    ScratchDir dir;
    const auto record = sample_record();
    const std::string path = tmc_path(dir.file("prep"), record->basename);
    // A folder with something in it sits at the target name, so the temporary file can be written
    // but the final rename cannot replace the target. This reaches the last step of the write,
    // where cleaning up matters.
    std::filesystem::create_directories(std::filesystem::path(path) / "occupied");
    CapturingLogger log;
    EXPECT_FALSE(write_collection_details(dir.file("prep"), record, log.logger(), false));
    EXPECT_TRUE(log.contains("error Unable to write collection details " + path + ": cannot rename " + path + "."))
        << log.text();
    EXPECT_TRUE(test::temporaries_beside(path).empty());
    // The failed write must leave whatever occupied the target name untouched.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(path) / "occupied"));
}

// Hand-built buffers, so that required members can be left out.
enum class Nested { Valid, IQFileWithoutMd5, SettingWithoutChannels, ImageWithoutBucket, ImageComplete };

// Describes one buffer for build(). The defaults give a complete buffer that parses, so a test
// sets only the one deviation it is about.
struct DetailsBuffer {
    // Field offsets start at 4, so 0 matches no field and nothing is left out.
    flatbuffers::voffset_t omit = 0;  // vtable offset of a root field to leave out
    std::optional<std::uint8_t> provider;
    // Kept apart from omit because a missing uuid is not an error: the reader makes up a new one
    // instead of rejecting the buffer.
    bool with_uuid = true;
    Nested nested = Nested::Valid;
};

// Only fields that build() passes through its keep check can be left out. Basename, FFT size and
// front-end settings are written regardless, so naming one of them here would silently give a
// complete buffer.
DetailsBuffer omitting(flatbuffers::voffset_t field) {
    DetailsBuffer spec;
    spec.omit = field;
    return spec;
}

DetailsBuffer with_nested(Nested nested) {
    DetailsBuffer spec;
    spec.nested = nested;
    return spec;
}

// Uses the raw builder calls because the generated table builders assert that required fields are
// present. Strings, vectors and child tables are all finished before the root table starts, since
// FlatBufferBuilder does not allow one object to be built inside another.
std::vector<std::uint8_t> build(const DetailsBuffer& spec) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    auto name = fbb.CreateString("a.raw");
    auto md5 = fbb.CreateString("0123456789abcdef0123456789abcdef");
    auto file_start = fbb.StartTable();
    fbb.AddOffset(fb::IQFile::VT_FILENAME, name);
    // Leaving out the offset is enough: the digest string is still in the buffer, but the table
    // has no field that refers to it.
    if (spec.nested != Nested::IQFileWithoutMd5) fbb.AddOffset(fb::IQFile::VT_MD5SUM, md5);
    const flatbuffers::Offset<fb::IQFile> file(fbb.EndTable(file_start));

    std::vector<fb::Range> channels{fb::Range(1, 2)};
    auto channel_vector = fbb.CreateVectorOfStructs(channels);
    const fb::Range time(10, 20), freq(1, 2);
    auto setting_start = fbb.StartTable();
    fbb.AddStruct(fb::FrontEndSetting::VT_TIMESEC, &time);
    fbb.AddStruct(fb::FrontEndSetting::VT_FREQHZ, &freq);
    if (spec.nested != Nested::SettingWithoutChannels) fbb.AddOffset(fb::FrontEndSetting::VT_CHANNELSHZ, channel_vector);
    const flatbuffers::Offset<fb::FrontEndSetting> setting(fbb.EndTable(setting_start));

    // Stays a null offset unless an image case is asked for, and the root then gets no image field
    // at all.
    flatbuffers::Offset<fb::DescriptionImage> image;
    if (spec.nested == Nested::ImageWithoutBucket || spec.nested == Nested::ImageComplete) {
        auto bucket = fbb.CreateString("pictures");
        auto key = fbb.CreateString("sky.png");
        auto image_start = fbb.StartTable();
        fbb.AddElement<std::uint8_t>(fb::DescriptionImage::VT_PROVIDER, 2, 0);
        if (spec.nested == Nested::ImageComplete) fbb.AddOffset(fb::DescriptionImage::VT_BUCKET, bucket);
        fbb.AddOffset(fb::DescriptionImage::VT_KEY, key);
        image = flatbuffers::Offset<fb::DescriptionImage>(fbb.EndTable(image_start));
    }

    // Deliberately not the name that follows from the other fields, so a test can tell a
    // recomputed basename from a stored one.
    auto basename = fbb.CreateString("ffffffffffffffffffffffffffffffff");
    auto description = fbb.CreateString("test");
    auto files = fbb.CreateVector(std::vector<flatbuffers::Offset<fb::IQFile>>{file});
    auto settings = fbb.CreateVector(std::vector<flatbuffers::Offset<fb::FrontEndSetting>>{setting});
    auto status = fbb.CreateString("");
    auto uuid = fbb.CreateString("00000000-0000-4000-8000-000000000000");
    const fb::Bounds bounds(fb::Range(0, 1), fb::Range(0, 1000), fb::Range(0, 1));
    const fb::TileSize tile(64, 32);
    const fb::Range span(1, 2);

    auto start = fbb.StartTable();
    auto keep = [&](flatbuffers::voffset_t field) { return field != spec.omit; };
    // AddElement skips a value equal to its default, here 0. A provider of 0 therefore gives the
    // same bytes as no provider, while 1 or 200 is really written.
    if (spec.provider) fbb.AddElement<std::uint8_t>(fb::TMCMetadata::VT_PROVIDER, *spec.provider, 0);
    fbb.AddOffset(fb::TMCMetadata::VT_BASENAME, basename);
    if (keep(fb::TMCMetadata::VT_DESCRIPTION)) fbb.AddOffset(fb::TMCMetadata::VT_DESCRIPTION, description);
    if (!image.IsNull()) fbb.AddOffset(fb::TMCMetadata::VT_DESCRIPTIONIMAGE, image);
    if (keep(fb::TMCMetadata::VT_IQFILES)) fbb.AddOffset(fb::TMCMetadata::VT_IQFILES, files);
    // The I/Q flags, FFT limit and overlap are never written, so they read back as false and 0;
    // the expected basename in the reading test is computed from those values.
    fbb.AddElement<std::uint64_t>(fb::TMCMetadata::VT_NFFT, 1024, 0);
    if (keep(fb::TMCMetadata::VT_BOUNDS)) fbb.AddStruct(fb::TMCMetadata::VT_BOUNDS, &bounds);
    fbb.AddOffset(fb::TMCMetadata::VT_FRONTENDSETTINGS, settings);
    if (keep(fb::TMCMetadata::VT_TILESIZE)) fbb.AddStruct(fb::TMCMetadata::VT_TILESIZE, &tile);
    if (keep(fb::TMCMetadata::VT_UIFREQSPANHZ)) fbb.AddStruct(fb::TMCMetadata::VT_UIFREQSPANHZ, &span);
    if (keep(fb::TMCMetadata::VT_UITIMESPANSEC)) fbb.AddStruct(fb::TMCMetadata::VT_UITIMESPANSEC, &span);
    if (keep(fb::TMCMetadata::VT_STATUS)) fbb.AddOffset(fb::TMCMetadata::VT_STATUS, status);
    if (spec.with_uuid) fbb.AddOffset(fb::TMCMetadata::VT_UUID, uuid);
    fbb.Finish(flatbuffers::Offset<fb::TMCMetadata>(fbb.EndTable(start)));
    // Copies the bytes out, as the builder owns its memory and frees it on return.
    return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

struct RejectCase {
    const char* name;
    DetailsBuffer buffer;
    // Makes GoogleTest print the case name in failure messages instead of a dump of the object's
    // bytes.
    friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

class DetailsVerification : public ::testing::TestWithParam<RejectCase> {};

// Parses the buffer directly, without a file, and also checks the warning, so that a null result
// for some other reason does not pass.
TEST_P(DetailsVerification, MissingRequiredMemberIsRejected) {
    CapturingLogger log;
    EXPECT_EQ(TMCMetadata::from_flatbuffer(build(GetParam().buffer), log.logger()), nullptr);
    EXPECT_TRUE(log.contains("warning Could not verify TMCMetadata"));
}

// Seven cases drop a field of the root table and three damage a child table, which shows that
// verification descends into files, settings and image. The last argument turns the case name into
// the test's suffix, so names must be unique and without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Members, DetailsVerification,
    ::testing::Values(RejectCase{"Description", omitting(fb::TMCMetadata::VT_DESCRIPTION)},
                      RejectCase{"IqFiles", omitting(fb::TMCMetadata::VT_IQFILES)},
                      RejectCase{"Bounds", omitting(fb::TMCMetadata::VT_BOUNDS)},
                      RejectCase{"TileSize", omitting(fb::TMCMetadata::VT_TILESIZE)},
                      RejectCase{"FreqSpan", omitting(fb::TMCMetadata::VT_UIFREQSPANHZ)},
                      RejectCase{"TimeSpan", omitting(fb::TMCMetadata::VT_UITIMESPANSEC)},
                      RejectCase{"Status", omitting(fb::TMCMetadata::VT_STATUS)},
                      RejectCase{"FileDigest", with_nested(Nested::IQFileWithoutMd5)},
                      RejectCase{"SettingChannels", with_nested(Nested::SettingWithoutChannels)},
                      RejectCase{"ImageBucket", with_nested(Nested::ImageWithoutBucket)}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored basename is ignored and computed again from the files and settings, so an edited or
// outdated name cannot attach the record to another collection's files. The stored uuid, in
// contrast, is kept when there is one.
TEST(DetailsReading, StoredIdentityIsNeverBelieved) {
    const auto record = TMCMetadata::from_flatbuffer(build({}), nullptr);
    ASSERT_NE(record, nullptr);
    std::vector<IQFile> files{IQFile("a.raw", "0123456789abcdef0123456789abcdef")};
    EXPECT_EQ(record->basename, compute_basename(files, false, false, false, 0, 1024, 0, TileSize{64, 32}));
    EXPECT_EQ(record->provider, Provider::MOCK);  // absent
    EXPECT_EQ(record->uuid, "00000000-0000-4000-8000-000000000000");
    // Derived from the buffer's frequency bounds of 0 to 1000 Hz.
    EXPECT_EQ(record->bandwidthText, "1.000 kHz");
    ASSERT_EQ(record->frontEndSettings.size(), 1u);
    EXPECT_EQ(record->frontEndSettings[0].channelsHz.size(), 1u);
    EXPECT_TRUE(record->version.empty());

    DetailsBuffer without_uuid;
    without_uuid.with_uuid = false;
    const auto bytes = build(without_uuid);
    // Reading the same bytes twice gives two different uuids of 36 characters (32 digits and 4
    // hyphens), so a uuid made up for a buffer without one does not identify the collection across
    // reads.
    const auto first = TMCMetadata::from_flatbuffer(bytes, nullptr);
    const auto second = TMCMetadata::from_flatbuffer(bytes, nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->uuid.size(), 36u);
    EXPECT_NE(first->uuid, second->uuid);
}

// Parsing a buffer keeps the stored provider, unlike reading a file, which always reports LOCAL.
// Numbers without a mapping, tried with 3 and 200, become UNKNOWN and do not fail the read.
TEST(DetailsReading, ProviderValuesAndImage) {
    const std::pair<std::uint8_t, Provider> providers[] = {
        {0, Provider::MOCK}, {1, Provider::LOCAL}, {2, Provider::AWS}, {3, Provider::UNKNOWN}, {200, Provider::UNKNOWN}};
    for (const auto& [stored, expected] : providers) {
        DetailsBuffer spec;
        spec.provider = stored;
        const auto record = TMCMetadata::from_flatbuffer(build(spec), nullptr);
        ASSERT_NE(record, nullptr);
        // The cast makes a failure print the number; a std::uint8_t would be printed as a
        // character.
        EXPECT_EQ(record->provider, expected) << int(stored);
    }
    // The writer never stores an image, so only a hand-built buffer can show that the reader still
    // accepts one.
    DetailsBuffer with_image;
    with_image.nested = Nested::ImageComplete;
    const auto record = TMCMetadata::from_flatbuffer(build(with_image), nullptr);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->descriptionImage.provider, Provider::AWS);
    EXPECT_EQ(record->descriptionImage.bucket, "pictures");
    EXPECT_EQ(record->descriptionImage.key, "sky.png");
}

}  // namespace
}  // namespace telmora
