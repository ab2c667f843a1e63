/*
 * Checks that a tag survives encoding to a size-prefixed FlatBuffers buffer and decoding again,
 * and that damaged input is turned away. Most tests start from full_tag, change the part they are
 * about, encode it and inspect either the raw buffer or the decoded tag. Input that encode_tag
 * does not produce is built by hand or made by corrupting a good buffer. The last tests cover the
 * layer around the buffer: how file names are formed and how tag files are read under a size
 * limit.
 */
#include "client/backends/tag.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tag_generated.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

const std::string kCollection = "0123456789abcdef0123456789abcdef";
const std::string kUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Registers the loggers on each call, so a test gets a usable logger even when it runs alone.
std::shared_ptr<spdlog::logger> tag_logger() {
    test::register_test_loggers();
    return spdlog::get("Local");
}

// A tag with every field set to a value of its own.
Tag full_tag() {
    // net_votes and version are left at what the constructor gives them; the round trip expects 5
    // and 0 for them.
    Tag tag(kUuid, "Telmora Public", kCollection, PortalBounds(100.5, 200.25, 1.42e9, 1.43e9, -30.0, 12.5), 3, 7,
            "ann", "narrow drifting line", 1700000000123);
    tag.view_bounds = PortalBounds(90.0, 210.0, 1.41e9, 1.44e9, -40.0, 20.0);
    tag.time_direction = 5;
    tag.spectrum = cv::Mat(16, 24, CV_32FC1);
    // Values rise from 0 to 383 / 40 = 9.575 and no two pixels are equal, so swapped rows and
    // columns or a wrong scale would show.
    for (int r = 0; r < tag.spectrum.rows; ++r)
        for (int c = 0; c < tag.spectrum.cols; ++c) tag.spectrum.at<float>(r, c) = static_cast<float>(r * 24 + c) / 40.0f;
    tag.mask = cv::Mat(16, 24, CV_8UC1, cv::Scalar(0));
    // Only the left 12 of 24 columns are set, which makes a flipped or transposed mask differ.
    tag.mask(cv::Rect(0, 0, 12, 16)).setTo(255);
    tag.candidate_image = cv::Mat(16, 24, CV_8UC1, cv::Scalar(17));
    // Each channel has its own value, so a changed channel order or a lost alpha channel is
    // noticed.
    tag.thumbnail = cv::Mat(8, 8, CV_8UC4, cv::Scalar(10, 20, 30, 255));
    tag.updated_at_ms = 1700000000999;
    tag.deleted_at_ms = -1;
    tag.up_votes = 9;
    tag.down_votes = 4;
    // Creation times are 30, 10 and 20, deliberately out of order: decoding has to sort them into
    // c2, c3, c1.
    tag.comments.emplace_back("c1", kUuid, 1, 2, "first", "bob", 30, 31, 0, 0, 5, 1);
    tag.comments.emplace_back("c2", kUuid, 3, 4, "second", "cy", 10, 11, 12, 0, 0, 2);
    tag.comments.emplace_back("c3", kUuid, 5, 6, "third", "di", 20, 0, 0, 0, 1, 0);
    return tag;
}

// Bounds must match exactly, without a tolerance; the text form is printed only on failure.
void expect_same_bounds(const PortalBounds& a, const PortalBounds& b) {
    EXPECT_EQ(a, b) << a.to_string() << " vs " << b.to_string();
}

TEST(TagRoundTripTest, EveryFieldComesBack) {
    const Tag written = full_tag();
    const auto read = decode_tag(written.encode_tag(), true, tag_logger());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->uuid, written.uuid);
    EXPECT_EQ(read->backend_name, written.backend_name);
    EXPECT_EQ(read->collect_id, written.collect_id);
    expect_same_bounds(read->tag_bounds, written.tag_bounds);
    expect_same_bounds(read->view_bounds, written.view_bounds);
    EXPECT_EQ(read->primary_id, 3);
    EXPECT_EQ(read->secondary_id, 7);
    EXPECT_EQ(read->username, "ann");
    EXPECT_EQ(read->description, "narrow drifting line");
    EXPECT_EQ(read->time_direction, 5);
    EXPECT_EQ(read->created_at_ms, 1700000000123);
    EXPECT_EQ(read->updated_at_ms, 1700000000999);
    EXPECT_EQ(read->deleted_at_ms, -1);
    EXPECT_EQ(read->version, 0);
    EXPECT_EQ(read->up_votes, 9);
    EXPECT_EQ(read->down_votes, 4);
    // Matches the up and down votes, 9 - 4 = 5, although full_tag never sets a net count.
    EXPECT_EQ(read->net_votes, 5);
    EXPECT_EQ(read->thumbnail_texture, 0u);

    // Comments come back in creation order, each with its own fields.
    ASSERT_EQ(read->comments.size(), 3u);
    const char* order[] = {"c2", "c3", "c1"};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read->comments[i].uuid, order[i]);
    const TagComment& c = read->comments[0];
    EXPECT_EQ(c.tag_uuid, kUuid);
    EXPECT_EQ(c.primary_id, 3);
    EXPECT_EQ(c.secondary_id, 4);
    EXPECT_EQ(c.comment, "second");
    EXPECT_EQ(c.username, "cy");
    EXPECT_EQ(c.created_at_ms, 10);
    EXPECT_EQ(c.updated_at_ms, 11);
    EXPECT_EQ(c.deleted_at_ms, 12);
    EXPECT_EQ(c.version, 0);
    EXPECT_EQ(c.up_votes, 0);
    EXPECT_EQ(c.down_votes, 2);
    // 0 up and 2 down votes: the net count is signed and may fall below zero.
    EXPECT_EQ(c.net_votes, -2);

    // Pictures: the spectrum within one step of its 8-bit form, the others exact.
    ASSERT_EQ(read->spectrum.type(), CV_32FC1);
    ASSERT_EQ(read->spectrum.size(), written.spectrum.size());
    double m = 0, M = 0;
    cv::minMaxLoc(written.spectrum, &m, &M);
    // The range is split into 255 steps and rounding errs by at most half a step, hence the
    // division by 510. For 0 to 9.575 that allows about 0.0188, and the small constant covers
    // float rounding.
    EXPECT_LE(cv::norm(read->spectrum, written.spectrum, cv::NORM_INF), (M - m) / 510.0 + 1e-5);
    EXPECT_EQ(cv::norm(read->mask, written.mask, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(read->candidate_image, written.candidate_image, cv::NORM_INF), 0.0);
    ASSERT_EQ(read->thumbnail.type(), CV_8UC4);
    EXPECT_EQ(cv::norm(read->thumbnail, written.thumbnail, cv::NORM_INF), 0.0);
}

TEST(TagRoundTripTest, BufferIsSizePrefixedAndKeepsEmptyComments) {
    Tag tag = full_tag();
    tag.comments.clear();
    const auto bytes = tag.encode_tag();
    ASSERT_GT(bytes.size(), 4u);
    // Reads the prefix as little-endian. The top byte is cast before its shift because it would
    // otherwise be promoted to int, where a shift by 24 can reach the sign bit.
    const std::uint32_t prefix = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    // The prefix counts what follows it, not its own four bytes.
    EXPECT_EQ(prefix, bytes.size() - 4);
    // This is a view into the vector, not a copy, so bytes must stay alive and unchanged while it
    // is used.
    const fb::Tag* stored = fb::GetSizePrefixedTag(bytes.data());
    // An empty comment list is written as a vector of length zero, which differs from a field that
    // is absent and would read as null.
    ASSERT_NE(stored->comments(), nullptr);
    EXPECT_EQ(stored->comments()->size(), 0u);
    // Version 0 equals the default, so no tag file carries the field.
    EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table*>(stored)->CheckField(fb::Tag::VT_VERSION));
    const auto read = decode_tag(bytes, false, tag_logger());
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->comments.empty());
}

TEST(TagRoundTripTest, EqualCommentTimesKeepListOrder) {
    Tag tag = full_tag();
    tag.comments.clear();
    // The ids are out of alphabetical order on purpose: with equal times, both sorting by id and
    // an unstable sort could break the b, a, c order.
    for (const char* id : {"b", "a", "c"}) tag.comments.emplace_back(id, kUuid, 0, 0, id, "u", 50, 0, 0, 0, 0, 0);
    // Added last but expected first, since -5 is less than 50. A comparison of unsigned times
    // would leave it at the end.
    tag.comments.emplace_back("early", kUuid, 0, 0, "", "u", -5, 0, 0, 0, 0, 0);
    const auto read = decode_tag(tag.encode_tag(), false, tag_logger());
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->comments.size(), 4u);
    const char* order[] = {"early", "b", "a", "c"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(read->comments[i].uuid, order[i]);
}

struct SpectrumCase {
    const char* name;
    float low;
    float high;  // the spectrum rises from low to high
    // True when low equals high, where there is no range to spread over eight bits.
    bool zero_picture;
};

class TagSpectrumTest : public ::testing::TestWithParam<SpectrumCase> {};

TEST_P(TagSpectrumTest, RangeMapsOntoEightBits) {
    const auto& c = GetParam();
    Tag tag = full_tag();
    tag.spectrum = cv::Mat(32, 64, CV_32FC1);
    const int n = tag.spectrum.rows * tag.spectrum.cols;
    // Dividing by n - 1 makes the last of the 2048 pixels land on high: with -3 to 5, pixel 0 is
    // -3 and pixel 2047 is 5. The literal 64 is the column count and has to follow the matrix
    // size.
    for (int i = 0; i < n; ++i) tag.spectrum.at<float>(i / 64, i % 64) = c.low + (c.high - c.low) * i / (n - 1);
    const auto bytes = tag.encode_tag();
    const fb::Tag* stored = fb::GetSizePrefixedTag(bytes.data());
    const auto read = decode_tag(bytes, true, tag_logger());
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->spectrum.size(), tag.spectrum.size());
    // A constant spectrum is stored with scale and offset 0 and decodes to zeros, so its level is
    // not kept: a constant 7 reads back as 0.
    if (c.zero_picture) {
        EXPECT_EQ(stored->spectrum_scale(), 0.0f);
        EXPECT_EQ(stored->spectrum_offset(), 0.0f);
        EXPECT_EQ(cv::countNonZero(read->spectrum), 0);
    } else {
        // Both ends of the range must come back almost exactly, because they fall on the first and
        // last 8-bit levels. Values in between may be off by half a step, for example 40 / 510,
        // about 0.078, for the range 0 to 40.
        double lo = 0, hi = 0;
        cv::minMaxLoc(read->spectrum, &lo, &hi);
        EXPECT_NEAR(lo, c.low, 1e-4);
        EXPECT_NEAR(hi, c.high, 1e-4);
        EXPECT_LE(cv::norm(read->spectrum, tag.spectrum, cv::NORM_INF), (c.high - c.low) / 510.0 + 1e-4);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TagSpectrumTest,
                         ::testing::Values(SpectrumCase{"Positive", 0.0f, 40.0f, false},
                                           SpectrumCase{"Negative", -3.0f, 5.0f, false},
                                           SpectrumCase{"AllBelowZero", -90.0f, -60.0f, false},
                                           SpectrumCase{"Constant", 7.0f, 7.0f, true},
                                           SpectrumCase{"ConstantZero", 0.0f, 0.0f, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Turning images off skips the three large pictures, which stay empty matrices, while the
// thumbnail and comments are still read.
TEST(TagDecodeTest, WithoutImagesOnlyTheThumbnailIsDecoded) {
    const auto read = decode_tag(full_tag().encode_tag(), false, tag_logger());
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->spectrum.empty());
    EXPECT_TRUE(read->mask.empty());
    EXPECT_TRUE(read->candidate_image.empty());
    EXPECT_EQ(read->thumbnail.size(), cv::Size(8, 8));
    EXPECT_EQ(read->comments.size(), 3u);
}

// A buffer built by hand, to store what encode_tag never writes.
std::vector<std::uint8_t> hand_built(bool with_uuid, float scale) {
    flatbuffers::FlatBufferBuilder builder;
    const cv::Mat grey(4, 4, CV_8UC1, cv::Scalar(200));
    std::vector<std::uint8_t> png;
    cv::imencode(".png", grey, png);
    // Strings and vectors have to be finished before the TagBuilder starts, since FlatBuffers does
    // not allow building them while a table is open. Bounds are a struct stored inside the table
    // and are therefore passed by pointer.
    const auto uuid = builder.CreateString(kUuid);
    const auto text = builder.CreateString("x");
    const auto picture = builder.CreateVector(png);
    const auto comments = builder.CreateVector(std::vector<flatbuffers::Offset<fb::TagComment>>{});
    const fb::Bounds bounds(fb::Range(0, 1), fb::Range(2, 3), fb::Range(4, 5));
    fb::TagBuilder root(builder);
    // Leaving out the call gives a well-formed buffer that lacks just this field.
    if (with_uuid) root.add_uuid(uuid);
    root.add_backend_name(text);
    root.add_collect_id(text);
    root.add_tag_bounds(&bounds);
    root.add_username(text);
    root.add_description(text);
    root.add_view_bounds(&bounds);
    root.add_spectrum_scale(scale);
    root.add_spectrum_offset(3.0f);
    root.add_spectrum(picture);
    root.add_mask(picture);
    root.add_candidate_image(picture);
    root.add_thumbnail(picture);
    root.add_comments(comments);
    builder.FinishSizePrefixed(root.Finish());
    // Copies the bytes out, because the builder owns its memory and releases it on return.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

struct BadBytesCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
};

class TagBadBytesTest : public ::testing::TestWithParam<BadBytesCase> {};

TEST_P(TagBadBytesTest, AreRefusedWithAWarning) {
    test::ScopedLogCapture log("Local");
    // Verification must not depend on whether images are wanted, so both settings have to refuse
    // the same bytes.
    for (const bool with_images : {false, true}) {
        EXPECT_EQ(decode_tag(GetParam().bytes, with_images, tag_logger()), nullptr);
    }
    EXPECT_TRUE(log.contains("warning Could not verify Tag"));
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(42);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

std::vector<std::uint8_t> prefix_beyond_end() {
    auto bytes = full_tag().encode_tag();
    // Touches only the length prefix and leaves the body intact, so the refusal has to come from
    // checking the prefix against the buffer size.
    bytes[0] = static_cast<std::uint8_t>(bytes[0] + 16);
    return bytes;
}

std::vector<std::uint8_t> truncated() {
    auto bytes = full_tag().encode_tag();
    // Cuts the body in half while the prefix still states the full length.
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// The eleven bytes of value 7 read as a prefix of 117901063, far beyond the buffer. NoUuid is the
// only well-formed input here and is refused because a tag must have a uuid.
INSTANTIATE_TEST_SUITE_P(Cases, TagBadBytesTest,
                         ::testing::Values(BadBytesCase{"Empty", {}},
                                           BadBytesCase{"ElevenBytes", std::vector<std::uint8_t>(11, 7)},
                                           BadBytesCase{"PrefixBeyondTheEnd", prefix_beyond_end()},
                                           BadBytesCase{"Truncated", truncated()},
                                           BadBytesCase{"Random", random_bytes(4096)},
                                           BadBytesCase{"NoUuid", hand_built(false, 1.0f)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Scale 0 wins over the rest of the stored data: pixels of 200 and an offset of 3 still decode to
// zeros. The mask holds the same picture and has no scale, so it keeps its 200.
TEST(TagDecodeTest, StoredScaleZeroDecodesToZeros) {
    const auto read = decode_tag(hand_built(true, 0.0f), true, tag_logger());
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->spectrum.size(), cv::Size(4, 4));
    EXPECT_EQ(cv::countNonZero(read->spectrum), 0);
    EXPECT_EQ(read->mask.at<std::uint8_t>(0, 0), 200);
}

struct FileNameCase {
    const char* name;
    std::string directory;
    std::string collection;
    std::string uuid;
    std::string expected;  // empty: refused
};

class TagFileNameTest : public ::testing::TestWithParam<FileNameCase> {};

// The collection is a separate argument and is not taken from the tag, whose own collect_id stays
// valid in every case. Refusal is an exception, so callers never receive a partial path.
TEST_P(TagFileNameTest, JoinsDirectoryCollectionAndUuid) {
    const auto& c = GetParam();
    Tag tag = full_tag();
    tag.uuid = c.uuid;
    if (c.expected.empty()) {
        EXPECT_THROW(tag_file_name(c.directory, c.collection, tag), std::invalid_argument);
    } else {
        EXPECT_EQ(tag_file_name(c.directory, c.collection, tag), c.expected);
    }
}

// The collection must be 32 lowercase hex digits and the uuid must be lowercase in its dashed
// form, which keeps separators and parent folders out of the path. UuidWithSlash has the right
// length of 36, so checking the length alone would not catch it. The directory may be relative or
// absolute.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagFileNameTest,
    ::testing::Values(FileNameCase{"CloudObject", "tags", kCollection, kUuid, "tags/" + kCollection + "/" + kUuid + ".tmt"},
                      FileNameCase{"LocalRoot", "/data/public", kCollection, kUuid,
                                   "/data/public/" + kCollection + "/" + kUuid + ".tmt"},
                      FileNameCase{"UpperCaseCollection", "tags", "0123456789ABCDEF0123456789ABCDEF", kUuid, ""},
                      FileNameCase{"ClimbingCollection", "tags", "../../../../etc", kUuid, ""},
                      FileNameCase{"ShortCollection", "tags", "0123", kUuid, ""},
                      FileNameCase{"UuidWithSlash", "tags", kCollection, "3f2504e0-4f89-41d3-9a0c/0305e82c3301", ""},
                      FileNameCase{"UpperCaseUuid", "tags", kCollection, "3F2504E0-4F89-41D3-9A0C-0305E82C3301", ""},
                      FileNameCase{"EmptyUuid", "tags", kCollection, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TagFileTest, ReadsWhatWasWrittenIntoTheGivenBuffer) {
    test::TempDir dir;
    const Tag tag = full_tag();
    const auto path = dir / "a.tmt";
    test::write_file_bytes(path, tag.encode_tag());
    std::vector<std::uint8_t> buffer;
    const auto read = read_tag_file(path.string(), false, tag_logger(), &buffer);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->uuid, kUuid);
    // Encoding the same tag again must give identical bytes, and the buffer must hold the whole
    // file, prefix included.
    EXPECT_EQ(buffer, tag.encode_tag());
    // The buffer argument is optional; without it the file is still read and decoded.
    EXPECT_NE(read_tag_file(path.string(), true, tag_logger()), nullptr);
}

TEST(TagFileTest, MissingEmptyAndOversizedFilesGiveNothing) {
    test::TempDir dir;
    // One capture spans all three files, so each step looks for a message that belongs to its own
    // failure.
    test::ScopedLogCapture log("Local");
    const auto missing = dir / "missing.tmt";
    EXPECT_EQ(read_tag_file(missing.string(), false, tag_logger()), nullptr);
    EXPECT_TRUE(log.contains("error Failed to open tag file " + missing.string()));

    const auto empty = dir / "empty.tmt";
    // An empty file opens without trouble and is refused later, by the same verification that
    // handles damaged bytes.
    test::write_file_bytes(empty, {});
    EXPECT_EQ(read_tag_file(empty.string(), false, tag_logger()), nullptr);
    EXPECT_TRUE(log.contains("Could not verify Tag"));

    // A sparse file: refused by its size without being read.
    const auto huge = dir / "huge.tmt";
    test::write_file_bytes(huge, {1});
    // One byte over the limit is the smallest size that has to be refused.
    std::filesystem::resize_file(huge, kMaxTagFileBytes + 1);
    std::vector<std::uint8_t> buffer;
    EXPECT_EQ(read_tag_file(huge.string(), false, tag_logger(), &buffer), nullptr);
    // The caller's buffer stays empty, which shows that the size check comes before any bytes are
    // loaded.
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(log.contains("huge.tmt has"));
}

}  // namespace
}  // namespace telmora
