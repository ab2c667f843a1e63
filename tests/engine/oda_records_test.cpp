// Archive file records: their order, the job's download id, both record builders
// and the file list written by the make_oda_list tool.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "common/storage/hashing.h"
#include "oda_file_list_generated.h"
#include "server/engine/job_download_id.h"
#include "server/engine/oda_file_list.h"
#include "server/engine/open_data_archive_file.h"
#include "tests/support/file_contents.h"
#include "tests/support/synthetic_guppi.h"
#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

// Makes a record with just the fields that ordering and hashing need. The default link, such as
// "M31/7", differs between files whose ids differ, so records alike in object, frequency and start
// still have distinct links. The bounds are not computed here.
std::shared_ptr<OpenDataArchiveFile> file(const std::string& object, double freq, double start, std::uint64_t id,
                                          const std::string& link = "") {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->object = object;
    f->center_frequency = freq;
    f->start_utc = start;
    f->id = id;
    f->downlink_link = link.empty() ? object + "/" + std::to_string(id) : link;
    return f;
}

// ---------------------------------------------------------------- order

struct OrderCase {
    const char* name;
    std::vector<std::shared_ptr<OpenDataArchiveFile>> inserted;
    std::vector<std::uint64_t> expected_ids;
};

class OdaRecordsOrder : public ::testing::TestWithParam<OrderCase> {};

// Walking the set shows two things at once: a file that compared equal to another would be missing
// from the ids, and a wrong sort key would put them out of order.
TEST_P(OdaRecordsOrder, SetsKeepEveryFileInCatalogueOrder) {
    const auto& c = GetParam();
    ODAFileSet set(c.inserted.begin(), c.inserted.end());
    std::vector<std::uint64_t> ids;
    for (const auto& f : set) ids.push_back(f->id);
    EXPECT_EQ(ids, c.expected_ids);
}

// The keys rank as object, center frequency, start, then id. In the second case the 1200 group
// comes first with starts 100, 200, 400 (ids 4, 1, 3), then the 1500 group with starts 100 and 300
// (ids 2, 0). In the third, frequency and start mostly run against the names, so the object must
// outrank them. Bytes compare as unsigned: 0xC3 sorts after the '1' of "M311", and 'M' (0x4D)
// before 'm' (0x6D).
INSTANTIATE_TEST_SUITE_P(
    Cases, OdaRecordsOrder,
    ::testing::Values(
        OrderCase{"same_object_frequency_and_start_kept_by_id",
                  {file("M31", 1500, 100, 7), file("M31", 1500, 100, 3), file("M31", 1500, 100, 5)},
                  {3, 5, 7}},
        OrderCase{"two_frequencies_form_two_groups_in_time_order",
                  {file("M31", 1500, 300, 0), file("M31", 1200, 200, 1), file("M31", 1500, 100, 2),
                   file("M31", 1200, 400, 3), file("M31", 1200, 100, 4)},
                  {4, 1, 3, 2, 0}},
        OrderCase{"prefix_name_first_then_bytewise",
                  {file("M311", 1000, 0, 0), file("M31", 2000, 500, 1), file("M3", 3000, 900, 2),
                   file("m31", 100, 0, 3), file("M31\xc3\xa9", 1, 0, 4)},
                  {2, 1, 0, 4, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OdaRecords, BoundsTraceTheClosedOutline) {
    OpenDataArchiveFile f;
    f.start_utc = 100.0;
    f.duration = 1.0;
    f.center_frequency = 1500.0;
    f.bandwidth = 187.5;
    // The bounds are derived from the four fields above, so this call has to follow their
    // assignment.
    f.update_bounds();
    // Frequency runs half the bandwidth to either side of the center: 1500 - 93.75 = 1406.25 and
    // 1500 + 93.75 = 1593.75. Time runs from the start to start plus duration, 100 to 101. The
    // fifth point repeats the first, which closes the rectangle.
    const std::vector<std::pair<double, double>> outline{
        {1406.25, 100}, {1406.25, 101}, {1593.75, 101}, {1593.75, 100}, {1406.25, 100}};
    for (size_t i = 0; i < outline.size(); ++i) {
        EXPECT_DOUBLE_EQ(f.freq_bounds()[i], outline[i].first) << i;
        EXPECT_DOUBLE_EQ(f.time_bounds()[i], outline[i].second) << i;
    }
}

// ---------------------------------------------------------------- download id

struct DownloadIdCase {
    const char* name;
    std::vector<std::shared_ptr<OpenDataArchiveFile>> inserted;
    std::uint64_t expected;  // published 64-bit FNV-1a values of the concatenated links
};

class OdaRecordsDownloadId : public ::testing::TestWithParam<DownloadIdCase> {};

TEST_P(OdaRecordsDownloadId, IsFnv1aOfTheLinksInSetOrder) {
    const auto& c = GetParam();
    // Both sets hold the same files, inserted in opposite orders. The hash depends on byte order,
    // so equal ids show that it follows the set's order and not the order of insertion.
    ODAFileSet forward(c.inserted.begin(), c.inserted.end());
    ODAFileSet backward(c.inserted.rbegin(), c.inserted.rend());
    EXPECT_EQ(job_download_id(forward), c.expected);
    EXPECT_EQ(job_download_id(backward), c.expected);
}

// FNV-1a starts from the offset basis and, for each byte, does an xor and then a multiplication,
// so with no links the basis itself comes out. Because nothing is put between links, "foo"
// followed by "bar" gives the same id as a single link "foobar".
INSTANTIATE_TEST_SUITE_P(
    Cases, OdaRecordsDownloadId,
    ::testing::Values(DownloadIdCase{"empty_set_is_the_offset_basis", {}, 14695981039346656037ull},
                      DownloadIdCase{"one_link", {file("X", 1, 0, 0, "a")}, 0xaf63dc4c8601ec8cull},
                      // "bar" starts later, so the links join as "foobar" whatever the insertion order.
                      DownloadIdCase{"links_joined_without_separator",
                                     {file("X", 1, 20, 0, "bar"), file("X", 1, 10, 1, "foo")},
                                     0x85944171f73967e8ull}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- catalogue items

AttributeMap full_item() {
    // A number attribute is built from text, not from a double. That lets the item below carry
    // leading blanks and trailing characters through to the parser under test.
    const auto n = [](std::string v) { return make_attribute(AttributeValue::number(std::move(v))); };
    const auto s = [](std::string v) { return make_attribute(AttributeValue::string(std::move(v))); };
    return AttributeMap{
        {"azimuth", n("12.5")},           {"center_frequency", n("1500.25")},
        {"declination", n("-3.5")},       {"downlink_link", s("http://h/p/blc00_guppi_1.0000.raw")},
        {"file_type", s("GUPPI RAW")},    {"md5_sum", s("0123456789abcdef0123456789abcdef")},
        {"mjd_time", n("60000.5")},       {"object", s("VOYAGER-1")},
        {"observer", s("someone")},       {"packet_index", n("42")},
        {"packet_size", n("8192")},       {"right_ascension", n("17.25")},
        {"scan", n("3")},                 {"scan_remaining", n("10.5")},
        {"scan_length", n("300")},        {"size_bytes", n("17179869184")},
        {"telescope", s("GBT")},          {"utc_time", s("2023-02-25T12:00:00")},
        {"zenith_angle", n("45.75")},     {"duration", n("2.5")},
        {"start_utc", n("  1677326400.125")}, {"bandwidth", n("187.5")},
        {"tbin", n("3.41333333333333e-7xyz")}, {"header_errs", s("")}};
}

TEST(OdaRecords, FromItemReadsEveryAttribute) {
    const auto f = OpenDataArchiveFile::from_item(full_item());
    // 17179869184 is 2 to the power 34, so a size that passed through a 32-bit integer would fail
    // here.
    EXPECT_EQ(f->size_bytes, 17179869184ull);
    EXPECT_EQ(f->packet_index, 42u);
    EXPECT_EQ(f->packet_size, 8192u);
    EXPECT_EQ(f->scan, 3u);
    EXPECT_DOUBLE_EQ(f->center_frequency, 1500.25);
    EXPECT_DOUBLE_EQ(f->declination, -3.5);
    EXPECT_DOUBLE_EQ(f->start_utc, 1677326400.125);  // leading blanks skipped
    EXPECT_DOUBLE_EQ(f->tbin, 3.41333333333333e-7);  // trailing characters ignored
    EXPECT_EQ(f->object, "VOYAGER-1");
    EXPECT_EQ(f->md5_sum, "0123456789abcdef0123456789abcdef");
    // The file name is the part of downlink_link after its last slash.
    EXPECT_EQ(f->file_name(), "blc00_guppi_1.0000.raw");
    // The item has no id attribute, so the record keeps id 0 until its owner numbers it.
    EXPECT_EQ(f->id, 0u);
    // from_item also fills the bounds, with no separate update_bounds call. Point 1 of the outline
    // holds the end time, 1677326400.125 + 2.5, and point 2 the upper frequency, the center plus
    // half of 187.5.
    EXPECT_DOUBLE_EQ(f->time_bounds()[1], 1677326402.625);
    EXPECT_DOUBLE_EQ(f->freq_bounds()[2], 1500.25 + 93.75);
}

class OdaRecordsMissingAttribute : public ::testing::TestWithParam<const char*> {};

// Starts from a complete item and takes out one attribute, so the error can come from that one
// alone. The message has to contain the attribute's name, which tells the reader of a failed
// import what the catalogue lacks.
TEST_P(OdaRecordsMissingAttribute, IsAnOutOfRangeErrorNamingIt) {
    auto item = full_item();
    item.erase(GetParam());
    try {
        OpenDataArchiveFile::from_item(item);
        FAIL() << "no error for a missing " << GetParam();
    } catch (const std::out_of_range& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam()), std::string::npos) << e.what();
    }
}

// The sample mixes text and number attributes. header_errs matters here because full_item gives it
// as an empty string: empty is accepted, absent is an error.
INSTANTIATE_TEST_SUITE_P(Attributes, OdaRecordsMissingAttribute,
                         ::testing::Values("azimuth", "downlink_link", "size_bytes", "tbin", "header_errs"));

// Text that is not UTF-8 would end in the collection's JSON and in file names: refused.
struct BadTextCase {
    const char* name;
    const char* attribute;
    std::string value;
    std::string message;  // expected part of the refusal
};

// Four ways to break UTF-8: a lone Latin-1 byte, a three-byte sequence cut after two, an overlong
// form, and a continuation byte with no lead. The first literal is split because a hex escape
// takes in as many hex digits as follow, and "\xE931" would be read as one escape. The expected
// messages show the bad bytes as \xNN, so the message is itself plain ASCII.
const BadTextCase kBadTexts[] = {
    {"latin1_object", "object", "M\xE9" "31", "object \"M\\xE931\" is not valid UTF-8"},
    {"truncated_observer", "observer", "ab\xE2\x82", "observer \"ab\\xE2\\x82\" is not valid UTF-8"},
    {"overlong_link", "downlink_link", "http://h/blc00_guppi_\xC0\xAF.raw",
     "downlink_link \"http://h/blc00_guppi_\\xC0\\xAF.raw\" is not valid UTF-8"},
    {"stray_byte_in_header_errs", "header_errs", "\x80", "header_errs \"\\x80\" is not valid UTF-8"},
};

class OdaRecordsBadText : public ::testing::TestWithParam<BadTextCase> {};

TEST_P(OdaRecordsBadText, CatalogueItemIsRefusedNamingTheAttribute) {
    const auto& c = GetParam();
    auto item = full_item();
    item[c.attribute] = make_attribute(AttributeValue::string(c.value));
    try {
        OpenDataArchiveFile::from_item(item);
        FAIL() << "no error for " << c.attribute;
    } catch (const ArchiveTextError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

// Unlike from_item, which throws, the list reader drops the bad entry, reports it and still
// returns the others. The writer lets the bad bytes through, so the check is met on reading.
TEST_P(OdaRecordsBadText, FileListEntryIsLeftOutWithAMessage) {
    const auto& c = GetParam();
    auto good = OpenDataArchiveFile::from_item(full_item());
    auto bad = OpenDataArchiveFile::from_item(full_item());
    good->id = 0;
    bad->id = 1;
    const std::string attribute = c.attribute;
    // The record is spoiled after from_item, which would have refused the text. A new case in
    // kBadTexts for another attribute needs its own line here; without it the entry stays valid
    // and two files are read back instead of one.
    if (attribute == "object") bad->object = c.value;
    if (attribute == "observer") bad->observer = c.value;
    if (attribute == "downlink_link") bad->downlink_link = c.value;
    if (attribute == "header_errs") bad->header_errs = c.value;
    std::vector<std::string> refused;
    const auto files = read_oda_file_list(write_oda_file_list({good, bad}), &refused);
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files->begin())->id, 0u);
    ASSERT_EQ(refused.size(), 1u);
    // The number in the message is the entry's place in the list counted from 0, and the bad file
    // was written second.
    EXPECT_EQ(refused[0], "Entry 1: " + c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, OdaRecordsBadText, ::testing::ValuesIn(kBadTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- file list

TEST(OdaRecords, ListWithoutObjectNameIsNotVerified) {
    // The table is assembled field by field so that the object name can be left out altogether,
    // which is different from writing an empty one.
    flatbuffers::FlatBufferBuilder builder;
    // FlatBuffers does not allow a string to be created while a table is open, so the link has to
    // be made before StartTable and is then added by its offset.
    const auto link = builder.CreateString("http://h/blc_guppi_x.raw");
    const auto start = builder.StartTable();
    builder.AddOffset(fb::ODAFile::VT_DOWNLINK_LINK, link);
    // The last argument is the field's default. A value equal to it would not be stored, while 5
    // is.
    builder.AddElement<std::uint64_t>(fb::ODAFile::VT_SIZE_BYTES, 5, 0);
    const flatbuffers::Offset<fb::ODAFile> entry(builder.EndTable(start));
    std::vector<flatbuffers::Offset<fb::ODAFile>> entries{entry};
    builder.Finish(fb::CreateODAFileListDirect(builder, &entries));
    // The span only views the builder's memory, so the builder must outlive it and stay unchanged
    // while it is read.
    const std::span<const std::uint8_t> bytes(builder.GetBufferPointer(), builder.GetSize());
    EXPECT_FALSE(verify_oda_file_list(bytes));
    // A list that fails verification gives no result at all, in contrast to bad text, which costs
    // a single entry.
    EXPECT_FALSE(read_oda_file_list(bytes).has_value());

    // The same entry with a name passes.
    auto named = file("M31", 1, 0, 0, "http://h/blc_guppi_x.raw");
    EXPECT_TRUE(read_oda_file_list(write_oda_file_list({named})).has_value());
}

// Runs the tool through the shell and returns its standard output and error merged. The status is
// the one from pclose, a wait status and not a bare exit code: exit 1 arrives as 256, so callers
// compare with 0 only. It is -1 when the pipe could not be opened. The shell splits the arguments
// at blanks.
std::string run_tool(const std::string& arguments, int* status) {
    const std::string command = std::string(TELMORA_TEST_TOOLS_DIR) + "/make_oda_list " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
    *status = pipe ? pclose(pipe) : -1;
    return output;
}

TEST(OdaRecords, MakeOdaListRoundTrip) {
    test::TempDir dir;
    test::SyntheticGuppi recording;
    // A negative channel width means a descending band. The tool has to use its magnitude: tbin is
    // 1 / 2929687.5 s, and the bandwidth of four channels is 11.71875, both positive.
    recording.chan_bw_mhz = -2.9296875;
    recording.obsnchan = 4;
    recording.blocks_per_file = 3;
    const auto raws = recording.write_files(dir.path(), "blc07_guppi_60000_43200_M31", 2);
    const auto out = dir / "list.fb";
    int status = 0;
    // The later recording is named first, so that command-line order and start-time order differ
    // and the id check at the end can tell them apart. The base URL ends in a slash, and the
    // expected links have no doubled one.
    const auto output = run_tool("--base-url http://127.0.0.1:8080/files/ --object M31 --out " + out.string() +
                                     " " + raws[1] + " " + raws[0],
                                 &status);
    ASSERT_EQ(status, 0) << output;

    const auto files = read_oda_file_list(test::read_file_bytes(out));
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 2u);
    const double expected_tbin = 1.0 / (2.9296875 * 1e6);
    std::vector<std::uint64_t> ids;
    for (const auto& f : *files) {
        const auto raw = dir / f->file_name();
        // The checksum is taken anew from the file on disk, which ties the list entry to the real
        // bytes and not just to what the tool printed.
        const auto md5 = md5_file_hex(raw.string());
        EXPECT_EQ(f->md5_sum, md5);
        EXPECT_EQ(f->downlink_link, "http://127.0.0.1:8080/files/" + raw.filename().string());
        EXPECT_EQ(f->size_bytes, std::filesystem::file_size(raw));
        // Exact equality is meant: a tbin rounded to fewer digits on its way into the list would
        // fail. The duration below has a tolerance, since a product of several factors may round
        // differently.
        EXPECT_EQ(f->tbin, expected_tbin);  // full precision
        EXPECT_EQ(f->object, "M31");
        EXPECT_DOUBLE_EQ(f->bandwidth, 2.9296875 * 4);
        EXPECT_DOUBLE_EQ(f->center_frequency, recording.obsfreq_mhz);
        EXPECT_NEAR(f->duration, 3.0 * static_cast<double>(recording.ntime) * expected_tbin, 1e-9);
        EXPECT_NE(output.find(raw.filename().string() + " " + std::to_string(f->size_bytes) + " " + md5),
                  std::string::npos)
            << output;
        ids.push_back(f->id);
    }
    // Listing order is the order on the command line; the set orders by start time.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_FALSE(std::filesystem::exists(dir / "list.fb.tmp"));
}

TEST(OdaRecords, MakeOdaListNamesAnUnreadableFileAndWritesNothing) {
    test::TempDir dir;
    test::write_file_text(dir / "blc00_guppi_bad.raw", "not a raw file");
    const auto out = dir / "list.fb";
    // One input exists but has no valid header, the other does not exist. Both runs share one
    // output path, and checking after each run shows which of them wrote a list.
    for (const auto& raw : {dir / "blc00_guppi_bad.raw", dir / "missing.raw"}) {
        int status = 0;
        const auto output = run_tool("--base-url http://h --out " + out.string() + " " + raw.string(), &status);
        EXPECT_NE(status, 0);
        EXPECT_NE(output.find(raw.string()), std::string::npos) << output;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

}  // namespace
}  // namespace telmora
