#include "client/frontend/iq_proc_sinks/file_sink.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "client/frontend/iq_proc_sinks/file_sink_naming.h"
#include "client/frontend/iq_proc_sinks/sigmf_metadata.h"
#include "tests/support/file_contents.h"
#include "tests/support/headless_imgui.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// The file names and the description come back in the SigMF metadata, the description as
// telmora:object, so a change here has to be matched in the JSON that test expects. The
// description is also what automatic file names start with.
std::shared_ptr<TelCollection> make_collection(const std::string& object) {
    auto record = std::make_shared<TMCMetadata>(
        std::vector<IQFile>{{"blc00_guppi_58000_0001.raw", "0123456789abcdef0123456789abcdef"},
                            {"blc00_guppi_58000_0002.raw", "fedcba9876543210fedcba9876543210"}},
        true, true, false, 0, 1024, 512, TileSize{1024, 1024}, 2048.0, 8.0);
    record->description = object;
    return std::make_shared<TelCollection>(record);
}

// Two channels of four samples with values that name their place: channel c, sample s
// holds (10 c + s, -(10 c + s) - 0.5).
IQChannels two_by_four() {
    IQChannels out;
    for (int c = 0; c < 2; ++c) {
        IQSamples samples;
        for (int s = 0; s < 4; ++s) samples.emplace_back(10.0f * c + s, -(10.0f * c + s) - 0.5f);
        out.channels.push_back(samples);
    }
    return out;
}

// Lists the names directly inside the folder, subfolders included. A folder that is missing or
// can't be opened gives an empty set, because the error goes into the error_code instead of being
// thrown. The set also frees comparisons from the order in which the system lists entries.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) names.insert(entry.path().filename().string());
    return names;
}

// Reads the float at position index, counted in floats and not in bytes. The range isn't checked,
// so callers first assert the size of the buffer.
float read_float(const std::vector<std::uint8_t>& bytes, std::size_t index, bool big_endian) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + index * 4, 4);
    // Swaps just when the file's order differs from the host's. On a little-endian host, 1.0f
    // stored big-endian as 3F 80 00 00 loads as 0x0000803F and is turned back into 0x3F800000.
    if (big_endian != (std::endian::native == std::endian::big)) word = __builtin_bswap32(word);
    return std::bit_cast<float>(word);
}

// Writes each key a load needs, as leaving out output_dir alone makes reload_config fall back to
// defaults. Values go into the YAML without quotes, so they have to be plain text. Returns the
// path in the form reload_config takes.
std::string write_settings(const fs::path& path, const std::string& filetype, const std::string& pattern,
                           const std::string& endian, const std::string& output_dir) {
    test::write_file_text(path, "filetype: " + filetype + "\npattern: " + pattern +
                                    "\nsigmf_opts:\n  layout: interleaved\nendian: " + endian +
                                    "\noutput_dir: " + output_dir + "\n");
    return path.string();
}

class FileSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ScopedLogCapture throws for a logger that isn't registered, so registration comes before
        // any test body.
        test::register_test_loggers();
        out_dir = temp / "out";
        fs::create_directories(out_dir);
    }

    // A sink writing into out_dir with the given type, pattern and byte order.
    std::unique_ptr<FileSink> make_sink(const std::string& filetype, const std::string& pattern,
                                        const std::string& endian, const std::string& object = "M31") {
        // The temporary folder serves as the share directory, the base for relative output folders
        // and the output folder after a failed load.
        auto sink = std::make_unique<FileSink>(make_collection(object), temp.path());
        // Replaces settings.yaml from an earlier call in the same test. The sink remembers this
        // path and saves edits made in its window there, which is why tests that list the
        // temporary folder expect settings.yaml beside out.
        sink->reload_config(write_settings(temp / "settings.yaml", filetype, pattern, endian, out_dir.string()));
        return sink;
    }

    test::TempDir temp;
    fs::path out_dir;
    // Time from 10 to 12.5 seconds and frequency from 1000 to 4000 Hz. The metadata test derives
    // its numbers from these: start time 10 seconds after 1970, centre (1000 + 4000) / 2 = 2500
    // and sample rate 4000 - 1000 = 3000.
    const PortalBounds region{10.0, 12.5, 1000.0, 4000.0, -10.0, 10.0};
};

TEST_F(FileSinkTest, SampleLayoutAndNamesByTypeAndByteOrder) {
    struct Case {
        std::string filetype, endian;
        // The data file comes first and, for sigmf, the metadata file second; the checks below
        // index them in that order.
        std::vector<std::string> files;
        bool big_endian;
    };
    const bool host_big = std::endian::native == std::endian::big;
    const std::string host = host_big ? "be" : "le";
    const std::vector<Case> cases = {
        {"cf32", "little", {"run.2chan.cf32_le"}, false},
        {"cf32", "big", {"run.2chan.cf32_be"}, true},
        {"cf32", "system", {"run.2chan.cf32_" + host}, host_big},
        {"sigmf", "little", {"run.sigmf-data", "run.sigmf-meta"}, false},
        {"sigmf", "big", {"run.sigmf-data", "run.sigmf-meta"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filetype + " " + c.endian);
        // Emptied for each case, so that the comparison of the whole folder sees the files of this
        // run alone.
        fs::remove_all(out_dir);
        fs::create_directories(out_dir);
        auto sink = make_sink(c.filetype, "custom", c.endian);
        sink->set_custom_file_name("run");
        sink->consume_file(two_by_four(), region, "com.telmora.iq_proc.noop_file");
        EXPECT_EQ(sink->output_state(), FileSink::kComplete);
        EXPECT_EQ(files_in(out_dir), std::set<std::string>(c.files.begin(), c.files.end()));

        const auto bytes = test::read_file_bytes(out_dir / c.files[0]);
        // 2 channels x 4 samples x 2 floats x 4 bytes. Asserted, because read_float would
        // otherwise run past the end of a short file.
        ASSERT_EQ(bytes.size(), 64u);
        // Sample-major, then channel, then I and Q.
        std::size_t index = 0;
        for (int s = 0; s < 4; ++s) {
            // The file starts with 0, -0.5 for channel 0 and 10, -10.5 for channel 1, both of
            // sample 0; sample 1 of channel 0 follows at index 4.
            for (int ch = 0; ch < 2; ++ch) {
                EXPECT_EQ(read_float(bytes, index++, c.big_endian), 10.0f * ch + s);
                EXPECT_EQ(read_float(bytes, index++, c.big_endian), -(10.0f * ch + s) - 0.5f);
            }
        }
        if (c.filetype == "sigmf") {
            const auto meta = nlohmann::json::parse(test::read_file_text(out_dir / c.files[1]));
            EXPECT_EQ(meta["global"]["core:datatype"], c.big_endian ? "cf32_be" : "cf32_le");
        }
    }
}

TEST_F(FileSinkTest, SigmfMetadataDescribesTheRegionAndCollection) {
    auto sink = make_sink("sigmf", "custom", "little", "M31");
    sink->set_custom_file_name("rec");
    sink->consume_file(two_by_four(), region, "com.telmora.iq_proc.noop_file");
    ASSERT_EQ(sink->output_state(), FileSink::kComplete);
    const std::string text = test::read_file_text(out_dir / "rec.sigmf-meta");
    const auto meta = nlohmann::json::parse(text);

    const nlohmann::json expected = nlohmann::json::parse(R"({
      "annotations": [],
      "captures": [{"core:datetime": "1970-01-01T00:00:10.000000Z", "core:frequency": 2500.0,
                    "core:global_index": 0, "core:sample_start": 0}],
      "global": {
        "core:author": "Telmora", "core:datatype": "cf32_le",
        "core:extensions": [{"name": "telmora", "optional": true, "version": "1.0.0"}],
        "core:num_channels": 2, "core:sample_rate": 3000.0, "core:version": "1.2.0",
        "telmora:collection_params": {
          "files": ["blc00_guppi_58000_0001.raw", "blc00_guppi_58000_0002.raw"],
          "freq_res_hz": 2.0, "invert_channel_order": false, "swap_iq": true},
        "telmora:iq_proc_name": "com.telmora.iq_proc.noop_file",
        "telmora:object": "M31"}
    })");
    // Compares parsed values, so neither the order of keys nor white space matters here; the
    // checks below look at those in the text itself.
    EXPECT_EQ(meta, expected);

    // Keys of every object are written in ascending order, indented by two spaces.
    const auto ordered = nlohmann::ordered_json::parse(text);
    // nlohmann::json sorts keys as it parses and would hide the order in the file, while
    // ordered_json keeps it. The keys of the global object are the ones compared.
    std::vector<std::string> keys;
    for (const auto& item : ordered["global"].items()) keys.push_back(item.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_NE(text.find("\n  \"captures\": ["), std::string::npos);
}

TEST(SigmfTime, Rfc3339WithMicroseconds) {
    struct Case {
        double seconds;
        std::string expected;
    };
    // At this size doubles lie about 0.24 microseconds apart. The third time is stored as roughly
    // .9999995 and has to round up and carry into the next second; the last is stored slightly
    // below one microsecond, so cutting off instead of rounding would print .000000.
    const std::vector<Case> cases = {
        {1755613805.25, "2025-08-19T14:30:05.250000Z"},
        {10.0, "1970-01-01T00:00:10.000000Z"},
        {1755613805.9999996, "2025-08-19T14:30:06.000000Z"},
        {1755613805.000001, "2025-08-19T14:30:05.000001Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.seconds), c.expected) << c.seconds;
}

TEST(FileStemRules, ValidationTable) {
    struct Case {
        std::string stem;
        std::string expected;
    };
    // Dots are allowed characters, so "." and ".." need a rule of their own, while "..." is an
    // ordinary name. A plus sign is refused in a typed name, although automatic stems keep it.
    const std::vector<Case> cases = {
        {"", "Can't be empty"},
        {"a b", "Only a-z A-Z 0-9 _ - . allowed"},
        {"a/b", "Only a-z A-Z 0-9 _ - . allowed"},
        {"../x", "Only a-z A-Z 0-9 _ - . allowed"},
        {"J1234+56", "Only a-z A-Z 0-9 _ - . allowed"},
        {".", "Can't be . or .."},
        {"..", "Can't be . or .."},
        {"run.v2_x-1", "Valid"},
        {"...", "Valid"},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_file_stem(c.stem, "/tmp/out"), c.expected) << c.stem;
}

TEST(FileStemRules, AutomaticStems) {
    std::tm when{};
    // tm counts years from 1900 and months from 0, so 125 and 7 mean August 2025.
    when.tm_year = 125;
    when.tm_mon = 7;
    when.tm_mday = 19;
    when.tm_hour = 14;
    when.tm_min = 30;
    when.tm_sec = 5;
    // Lets mktime work out whether daylight saving time applies. The fields are local time, and
    // the expected stems show the same local time again, so the table needs no particular time
    // zone.
    when.tm_isdst = -1;
    const std::time_t local = std::mktime(&when);
    struct Case {
        std::string object;
        std::size_t max_bytes;
        std::string expected;
    };
    // Characters that don't fit become underscores byte by byte: the last letter of the fourth
    // name takes two bytes in UTF-8 and gives two underscores, with a third before the date. The
    // stamp with its leading underscore takes 16 characters, so a limit of 20 leaves four for the
    // object, "Andr".
    const std::vector<Case> cases = {
        {"M31", 200, "M31_20250819_143005"},
        {"../M31 x", 200, ".._M31_x_20250819_143005"},
        {"J1234+56.7-8", 200, "J1234+56.7-8_20250819_143005"},
        {"a/b\\c:d\xc3\xa9", 200, "a_b_c_d___20250819_143005"},
        {"Andromeda", 20, "Andr_20250819_143005"},
    };
    for (const auto& c : cases) EXPECT_EQ(auto_file_stem(c.object, local, c.max_bytes), c.expected) << c.object;
}

TEST(FileStemRules, TakenNamesGetANumber) {
    test::TempDir dir;
    struct Case {
        std::vector<std::string> existing;
        std::string expected;
    };
    const std::vector<std::string> suffixes = {".sigmf-data", ".sigmf-meta"};
    // A stem counts as taken as soon as one of its suffixes exists, so that a data file and its
    // metadata keep the same stem. In the fourth case M31 is blocked by its data and M31_1 by its
    // metadata, which leaves M31_2. A file with a suffix not asked for blocks nothing.
    const std::vector<Case> cases = {
        {{}, "M31"},
        {{"M31.sigmf-data"}, "M31_1"},
        {{"M31.sigmf-meta"}, "M31_1"},
        {{"M31.sigmf-data", "M31_1.sigmf-meta"}, "M31_2"},
        {{"M31.2chan.cf32_le"}, "M31"},
    };
    for (const auto& c : cases) {
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
        for (const auto& name : c.existing) test::write_file_text(dir / name, "x");
        // An empty result turns into "none", so it shows up as a plain mismatch in the message.
        EXPECT_EQ(first_free_stem(dir.path(), "M31", suffixes).value_or("none"), c.expected);
    }
    // 250 characters plus the 11 of .sigmf-data make 261, beyond the 255 that common file systems
    // allow for a name. Numbering can't help there, so no stem comes back.
    EXPECT_FALSE(first_free_stem(dir.path(), std::string(250, 'a'), suffixes).has_value());
    EXPECT_FALSE(output_paths(dir.path(), "..", suffixes).has_value());
}

TEST_F(FileSinkTest, AutomaticNamesStayInsideAndNeverOverwrite) {
    auto sink = make_sink("sigmf", "auto", "little", "../M31 x");
    // The runs can fall into the same second and so get the same stamp. The number added to a
    // taken stem then has to keep them apart, which the count of six files proves.
    for (int run = 0; run < 3; ++run) {
        sink->consume_file(two_by_four(), region, "p");
        ASSERT_EQ(sink->output_state(), FileSink::kComplete);
    }
    // Three recordings of two files each, all in the output folder; nothing beside it.
    const auto names = files_in(out_dir);
    EXPECT_EQ(names.size(), 6u);
    // rfind with position 0 tests for a prefix. The slash and the blank of "../M31 x" have become
    // underscores, so the name can't lead out of the folder.
    for (const auto& name : names) EXPECT_EQ(name.rfind(".._M31_x_", 0), 0u) << name;
    EXPECT_EQ(files_in(temp.path()), (std::set<std::string>{"out", "settings.yaml"}));
    // The view shows the last automatic name.
    const std::string last = sink->settings().file_name;
    EXPECT_TRUE(names.count(last + ".sigmf-data")) << last;
}

TEST_F(FileSinkTest, LongObjectNamesStillFit) {
    auto sink = make_sink("cf32", "auto", "little", std::string(400, 'A'));
    sink->consume_file(two_by_four(), region, "p");
    ASSERT_EQ(sink->output_state(), FileSink::kComplete);
    const auto names = files_in(out_dir);
    // Asserted before begin() is dereferenced, which an empty set would not allow.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_LE(names.begin()->size(), 255u);
    // The object's name has to be shortened and not the finished file name, or this ending would
    // be cut off.
    EXPECT_NE(names.begin()->find(".2chan.cf32_le"), std::string::npos);
}

TEST_F(FileSinkTest, RefusedConsumesWriteNothing) {
    struct Case {
        std::string name;
        std::string custom_name;
        IQChannels channels;
    };
    IQChannels unequal = two_by_four();
    // Leaves four samples in channel 0 and three in channel 1.
    unequal.channels[1].pop_back();
    IQChannels many;
    many.channels.assign(256, IQSamples(2));
    const std::vector<Case> cases = {
        {"empty custom name", "", two_by_four()},
        {"blank in name", "a b", two_by_four()},
        {"slash in name", "a/b", two_by_four()},
        {"parent folder", "../x", two_by_four()},
        {"no channels", "ok", IQChannels{}},
        {"256 channels", "ok", many},
        {"unequal channels", "ok", unequal},
    };
    for (const auto& filetype : {"sigmf", "cf32"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(filetype) + ": " + c.name);
            // A new sink for each case, so that kFailed stems from this consume and not from the
            // one before.
            auto sink = make_sink(filetype, "custom", "little");
            sink->set_custom_file_name(c.custom_name);
            sink->consume_file(c.channels, region, "p");
            EXPECT_EQ(sink->output_state(), FileSink::kFailed);
            EXPECT_TRUE(files_in(out_dir).empty());
            // Written from out, "../x" would land in this folder, so it is checked along with the
            // output folder.
            EXPECT_EQ(files_in(temp.path()), (std::set<std::string>{"out", "settings.yaml"}));
        }
    }
}

TEST_F(FileSinkTest, UnwritableFoldersFailWithoutFiles) {
    struct Case {
        std::string name;
        fs::path dir;
    };
    test::write_file_text(temp / "plain_file", "x");
    std::vector<Case> cases = {
        {"missing folder", temp / "missing"},
        {"a file, not a folder", temp / "plain_file"},
    };
    const fs::path read_only = temp / "read_only";
    fs::create_directories(read_only);
    // Reading and entering stay allowed, so files_in can still list the folder; creating a file in
    // it is what fails.
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
    // Permissions do not bind the superuser.
    if (geteuid() != 0) cases.push_back({"read-only folder", read_only});
    for (const auto& filetype : {"sigmf", "cf32"}) {
        for (const auto& pattern : {"auto", "custom"}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(filetype) + " " + pattern + ": " + c.name);
                auto sink = make_sink(filetype, pattern, "little");
                sink->set_custom_file_name("rec");
                sink->set_output_dir(c.dir.string());
                sink->consume_file(two_by_four(), region, "p");
                EXPECT_EQ(sink->output_state(), FileSink::kFailed);
                EXPECT_TRUE(files_in(read_only).empty());
                // The sink must not create a missing output folder by itself.
                EXPECT_FALSE(fs::exists(temp / "missing"));
            }
        }
    }
    // Without write permission, files left inside couldn't be deleted with the temporary folder.
    // The loop uses EXPECT throughout, as a failing ASSERT would return before this line.
    fs::permissions(read_only, fs::perms::owner_all);
}

TEST_F(FileSinkTest, FailedMetadataWriteRemovesItsData) {
    // A folder where the metadata file should go makes its rename fail.
    fs::create_directories(out_dir / "rec.sigmf-meta");
    auto sink = make_sink("sigmf", "custom", "little");
    sink->set_custom_file_name("rec");
    sink->consume_file(two_by_four(), region, "p");
    EXPECT_EQ(sink->output_state(), FileSink::kFailed);
    // Just the folder made above is left: the data file, although written, is gone, and so is any
    // temporary file.
    EXPECT_EQ(files_in(out_dir), std::set<std::string>{"rec.sigmf-meta"});
}

TEST_F(FileSinkTest, CustomNamesOverwrite) {
    auto sink = make_sink("cf32", "custom", "little");
    sink->set_custom_file_name("run");
    test::write_file_text(out_dir / "run.2chan.cf32_le", "older recording");
    sink->consume_file(two_by_four(), region, "p");
    EXPECT_EQ(sink->output_state(), FileSink::kComplete);
    // 64 bytes show that the file was replaced; appending to the 15 bytes of the older text would
    // give 79.
    EXPECT_EQ(test::read_file_bytes(out_dir / "run.2chan.cf32_le").size(), 64u);
    EXPECT_EQ(files_in(out_dir).size(), 1u);
}

TEST_F(FileSinkTest, RelativeOutputFolderIsTakenFromTheShareDirectory) {
    auto sink = make_sink("cf32", "custom", "little");
    fs::create_directories(temp / "recordings");
    // Resolved against temp.path(), which make_sink passes as share directory, and not against the
    // directory the test runs in.
    sink->set_output_dir("recordings");
    sink->set_custom_file_name("run");
    sink->consume_file(two_by_four(), region, "p");
    EXPECT_EQ(sink->output_state(), FileSink::kComplete);
    EXPECT_TRUE(fs::exists(temp / "recordings" / "run.2chan.cf32_le"));
}

TEST_F(FileSinkTest, SettingsFileTable) {
    const fs::path share = temp.path();
    struct Case {
        std::string name;
        std::string yaml;  // empty: no file
        std::string filetype, pattern, layout, endian;
        int byte_order;
        std::string output_dir;
        std::string warning;
    };
    // byte_order is 1 for little-endian and 0 for big-endian.
    const int host = std::endian::native == std::endian::little ? 1 : 0;
    const std::string host_name = "system";
    // Two kinds of trouble are told apart. An unknown word affects its own key: that key falls
    // back to sigmf, auto, interleaved or little, and the others are still taken from the file. A
    // missing key, a value that isn't text, broken YAML or a missing file discards the whole load,
    // so even valid keys in it are ignored and the output folder becomes the share directory.
    const std::vector<Case> cases = {
        {"all keys", "filetype: cf32\npattern: custom\nsigmf_opts:\n  layout: interleaved\nendian: big\noutput_dir: /data/iq\n",
         "cf32", "custom", "interleaved", "big", 0, "/data/iq", ""},
        {"little", "filetype: sigmf\npattern: auto\nsigmf_opts:\n  layout: interleaved\nendian: little\noutput_dir: rel\n",
         "sigmf", "auto", "interleaved", "little", 1, "rel", ""},
        {"unknown pattern keeps the current one", "filetype: cf32\npattern: daily\nsigmf_opts:\n  layout: interleaved\nendian: big\noutput_dir: /x\n",
         "cf32", "auto", "interleaved", "big", 0, "/x", "Invalid pattern"},
        {"unknown filetype", "filetype: wav\npattern: custom\nsigmf_opts:\n  layout: interleaved\nendian: big\noutput_dir: /x\n",
         "sigmf", "custom", "interleaved", "big", 0, "/x", "Invalid filetype"},
        {"unknown layout", "filetype: cf32\npattern: custom\nsigmf_opts:\n  layout: planar\nendian: big\noutput_dir: /x\n",
         "cf32", "custom", "interleaved", "big", 0, "/x", "Invalid sigmf_opts.layout"},
        {"unknown endian", "filetype: cf32\npattern: custom\nsigmf_opts:\n  layout: interleaved\nendian: middle\noutput_dir: /x\n",
         "cf32", "custom", "interleaved", "little", 1, "/x", "Invalid endian"},
        {"no output_dir resets", "filetype: cf32\npattern: custom\nsigmf_opts:\n  layout: interleaved\nendian: big\n",
         "sigmf", "auto", "interleaved", host_name, host, share.string(), "Failed to reload config"},
        {"filetype not text", "filetype: [a, b]\npattern: custom\nsigmf_opts:\n  layout: interleaved\nendian: big\noutput_dir: /x\n",
         "sigmf", "auto", "interleaved", host_name, host, share.string(), "Failed to reload config"},
        {"malformed", "filetype: [cf32\n", "sigmf", "auto", "interleaved", host_name, host, share.string(),
         "Failed to reload config"},
        {"missing file", "", "sigmf", "auto", "interleaved", host_name, host, share.string(), "Failed to reload config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that a value which falls back can't come from an earlier
        // row.
        FileSink sink(make_collection("M31"), share);
        const fs::path path = temp / "case.yaml";
        // Removes the previous row's file, which the missing file case would otherwise load.
        fs::remove(path);
        if (!c.yaml.empty()) test::write_file_text(path, c.yaml);
        // Started after the sink is built, so it holds what was logged from the reload on.
        test::ScopedLogCapture capture("FileSink");
        sink.reload_config(path.string());
        const auto s = sink.settings();
        EXPECT_EQ(s.filetype, c.filetype);
        EXPECT_EQ(s.pattern, c.pattern);
        EXPECT_EQ(s.layout, c.layout);
        EXPECT_EQ(s.endian, c.endian);
        EXPECT_EQ(s.byte_order, c.byte_order);
        EXPECT_EQ(s.output_dir, c.output_dir);
        // The path is remembered even when the load failed.
        EXPECT_EQ(s.settings_path, path.string());
        if (!c.warning.empty()) {
            EXPECT_TRUE(capture.contains("warning " + c.warning)) << capture.text();
        }
        EXPECT_FALSE(sink.dirty);
    }
}

TEST_F(FileSinkTest, FailedLoadKeepsTheLayoutAndDefaultsTheRest) {
    FileSink sink(make_collection("M31"), temp.path());
    const auto good = write_settings(temp / "good.yaml", "cf32", "custom", "big", "/data");
    sink.reload_config(good);
    // Has no output_dir, so the load fails as a whole: the result is sigmf although this file says
    // cf32, and nothing of pattern, endian or output_dir survives from the good file.
    test::write_file_text(temp / "bad.yaml", "filetype: cf32\n");
    sink.reload_config((temp / "bad.yaml").string());
    const auto s = sink.settings();
    EXPECT_EQ(s.filetype, "sigmf");
    EXPECT_EQ(s.pattern, "auto");
    EXPECT_EQ(s.endian, "system");
    EXPECT_EQ(s.layout, "interleaved");
    EXPECT_EQ(s.output_dir, temp.path().string());
}

TEST_F(FileSinkTest, SavedSettingsLoadBackInKeyOrder) {
    auto sink = make_sink("cf32", "custom", "big");
    sink->set_output_dir("/some/where");
    const fs::path saved = temp / "saved.yaml";
    sink->save_config(saved.string());
    // Compares the exact text, so the order of keys and the indentation are part of what is
    // promised, not just the values.
    EXPECT_EQ(test::read_file_text(saved),
              "filetype: cf32\npattern: custom\nsigmf_opts:\n  layout: interleaved\nendian: big\noutput_dir: /some/where\n");
    FileSink other(make_collection("M31"), temp.path());
    other.reload_config(saved.string());
    const auto a = sink->settings();
    const auto b = other.settings();
    // std::tie compares the six values in one go. settings_path isn't among them, as the two sinks
    // loaded different files.
    EXPECT_EQ(std::tie(a.filetype, a.pattern, a.layout, a.endian, a.byte_order, a.output_dir),
              std::tie(b.filetype, b.pattern, b.layout, b.endian, b.byte_order, b.output_dir));
}

TEST_F(FileSinkTest, FreshSinkDefaults) {
    FileSink sink(make_collection("M31"), temp.path());
    const auto s = sink.settings();
    EXPECT_EQ(sink.id(), "com.telmora.iq_sink.file_sink");
    EXPECT_EQ(sink.window_flags(), 64);
    EXPECT_EQ(sink.output_state(), FileSink::kNothingWritten);
    EXPECT_EQ(s.filetype, "sigmf");
    EXPECT_EQ(s.pattern, "auto");
    EXPECT_EQ(s.layout, "interleaved");
    // A sink that has loaded nothing names the host's order outright, whereas a failed load
    // reports "system".
    EXPECT_EQ(s.endian, std::endian::native == std::endian::little ? "little" : "big");
    EXPECT_EQ(s.output_dir, temp.path().string());
    EXPECT_EQ(s.file_name, "");
}

// Height of what show_settings draws in one headless frame.
float settings_height(test::HeadlessImGui& gui, FileSink& sink) {
    gui.new_frame(1.0f / 60.0f);
    gui.begin_window("Settings##iq_proc_popup", ImVec2(700, 500));
    // The distance the cursor moves down is the height of the widgets drawn, with the spacing
    // after each. Both readings have to fall between begin_window and End, as they refer to the
    // current window.
    const float before = ImGui::GetCursorPosY();
    sink.show_settings();
    const float after = ImGui::GetCursorPosY();
    ImGui::End();
    gui.end_frame();
    return after - before;
}

TEST_F(FileSinkTest, SettingsWidgetsFollowTypeAndPattern) {
    test::HeadlessImGui gui;
    struct Case {
        std::string filetype, pattern;
        int extra_rows;  // beyond file type, output folder, pattern and the advanced header
    };
    const std::vector<Case> cases = {
        {"cf32", "auto", 0},
        {"sigmf", "auto", 1},     // layout combo
        {"cf32", "custom", 2},    // custom name and its verdict
        {"sigmf", "custom", 3},
    };
    auto sink = make_sink("cf32", "auto", "little");
    const float base = settings_height(gui, *sink);
    // Asked after a first frame, since ImGui takes its font size as a frame starts.
    const float row = ImGui::GetFrameHeightWithSpacing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filetype + " " + c.pattern);
        auto shown = make_sink(c.filetype, c.pattern, "little");
        settings_height(gui, *shown);
        const float height = settings_height(gui, *shown);
        // Half a row of tolerance still tells neighbouring row counts apart, and it allows for the
        // verdict on the custom name, a line of text that is lower than a framed widget.
        EXPECT_NEAR(height - base, c.extra_rows * row, row * 0.5f);
        // Drawing changes nothing by itself.
        EXPECT_FALSE(shown->dirty);
        EXPECT_EQ(shown->settings().layout, "interleaved");
    }
}

TEST_F(FileSinkTest, OutputViewFollowsTheState) {
    test::HeadlessImGui gui;
    auto sink = make_sink("cf32", "custom", "little");
    auto height = [&] {
        gui.new_frame(1.0f / 60.0f);
        gui.begin_window("Processing Raw Data", ImVec2(700, 500));
        const float before = ImGui::GetCursorPosY();
        sink->show_output();
        const float after = ImGui::GetCursorPosY();
        ImGui::End();
        gui.end_frame();
        return after - before;
    };
    const float idle = height();
    const float line = ImGui::GetTextLineHeightWithSpacing();
    EXPECT_NEAR(idle, 2 * line, 0.5f);
    // The blank gets the name refused, so this consume fails without touching the folder. The same
    // sink then takes a valid name and completes, so a failure doesn't stick.
    sink->set_custom_file_name("a b");
    sink->consume_file(two_by_four(), region, "p");
    ASSERT_EQ(sink->output_state(), FileSink::kFailed);
    EXPECT_NEAR(height(), 3 * line, 0.5f);
    sink->set_custom_file_name("ok");
    sink->consume_file(two_by_four(), region, "p");
    ASSERT_EQ(sink->output_state(), FileSink::kComplete);
    EXPECT_NEAR(height(), 3 * line, 0.5f);
}

TEST_F(FileSinkTest, BrowsedFolderBecomesTheOutputFolderAndIsSaved) {
    test::HeadlessImGui gui;
    auto sink = make_sink("cf32", "custom", "little");
    const fs::path chosen = temp / "picked";
    fs::create_directories(chosen);
    auto& picker = sink->directory_picker();
    picker.open();
    settings_height(gui, *sink);  // the dialog opens in this frame
    ASSERT_TRUE(picker.is_open());
    EXPECT_FALSE(sink->dirty);
    while (picker.current_directory() != picker.current_directory().root_path()) picker.go_up();
    // The picker's start folder isn't known, so the walk goes up to the root first and then down
    // one part at a time. relative_path leaves out the root, which has already been reached.
    for (const auto& part : chosen.relative_path()) picker.enter(part.string());
    picker.confirm();
    // confirm only marks the choice; the sink picks it up while it draws its settings, and
    // afterwards the picker has nothing selected.
    settings_height(gui, *sink);
    EXPECT_EQ(sink->settings().output_dir, chosen.string());
    EXPECT_TRUE(sink->dirty);
    EXPECT_FALSE(picker.has_selected());
    // The choice is saved to the settings file at once.
    EXPECT_NE(test::read_file_text(temp / "settings.yaml").find("output_dir: " + chosen.string()), std::string::npos);

    sink->set_custom_file_name("run");
    sink->consume_file(two_by_four(), region, "p");
    EXPECT_EQ(sink->output_state(), FileSink::kComplete);
    EXPECT_TRUE(fs::exists(chosen / "run.2chan.cf32_le"));
}

// Draws the settings for one frame with the mouse at `pos`, the left button as given.
void settings_frame(test::HeadlessImGui& gui, FileSink& sink, ImVec2 pos, bool down) {
    // Set before the frame starts, because ImGui reads the mouse once per frame, at its start.
    ImGui::GetIO().MousePos = pos;
    ImGui::GetIO().MouseDown[0] = down;
    settings_height(gui, sink);
}

// Moves there, presses, releases and moves away, a frame each.
void click(test::HeadlessImGui& gui, FileSink& sink, ImVec2 pos) {
    // ImGui needs a frame to find out what lies under the mouse before a press counts, and press
    // and release have to fall into separate frames to be seen at all. The last frame moves the
    // mouse off the window, so nothing stays hovered in later measurements.
    settings_frame(gui, sink, pos, false);
    settings_frame(gui, sink, pos, true);
    settings_frame(gui, sink, pos, false);
    settings_frame(gui, sink, ImVec2(-100.0f, -100.0f), false);
}

TEST_F(FileSinkTest, ChoosingAFileTypeInTheComboSavesItAndHidesTheLayout) {
    test::HeadlessImGui gui;
    auto sink = make_sink("sigmf", "auto", "little");
    const float with_layout = settings_height(gui, *sink);
    const ImGuiStyle& style = ImGui::GetStyle();
    // The file type combo is the first widget of the window.
    click(gui, *sink, ImVec2(style.WindowPadding.x + 20.0f, style.WindowPadding.y + ImGui::GetFrameHeight() * 0.5f));
    // ImGui's own name for the popup of an outermost combo.
    ImGuiWindow* popup = ImGui::FindWindowByName("##Combo_00");
    ASSERT_NE(popup, nullptr);
    // ImGui keeps windows after they close, so finding one doesn't prove that the popup is open.
    ASSERT_TRUE(popup->Active);
    // Entries: "sigmf", then "cf32".
    const float entry = ImGui::GetTextLineHeight() + style.ItemSpacing.y;
    click(gui, *sink,
          ImVec2(popup->Pos.x + 20.0f, popup->Pos.y + popup->WindowPadding.y + entry + ImGui::GetTextLineHeight() * 0.5f));
    EXPECT_EQ(sink->settings().filetype, "cf32");
    EXPECT_TRUE(sink->dirty);
    EXPECT_NE(test::read_file_text(temp / "settings.yaml").find("filetype: cf32"), std::string::npos);
    // The layout combo is gone; its setting stays.
    EXPECT_NEAR(with_layout - settings_height(gui, *sink), ImGui::GetFrameHeightWithSpacing(), 0.5f);
    EXPECT_EQ(sink->settings().layout, "interleaved");
}

TEST_F(FileSinkTest, ConsumesOnAWorkerWhileTheWindowDrawsAndEdits) {
    test::HeadlessImGui gui;
    auto sink = make_sink("cf32", "auto", "little");
    const fs::path other = temp / "other";
    fs::create_directories(other);
    std::atomic<int> completed{0};
    // Uses the sink together with the drawing thread below. This is the one thread that consumes,
    // so the state read after a run belongs to that run.
    std::thread worker([&] {
        for (int run = 0; run < 20; ++run) {
            sink->consume_file(two_by_four(), region, "p");
            if (sink->output_state() == FileSink::kComplete) ++completed;
        }
    });
    for (int frame = 0; frame < 200; ++frame) {
        // Switches the folder while a run may be in progress. Both folders exist, so each run has
        // to complete whichever one it gets.
        sink->set_output_dir((frame % 2 ? other : out_dir).string());
        settings_height(gui, *sink);
    }
    // Joined before the count and the folders are read, and before the sink that the thread uses
    // goes away.
    worker.join();
    EXPECT_EQ(completed.load(), 20);
    // Every run wrote a file of its own in one of the two folders.
    EXPECT_EQ(files_in(out_dir).size() + files_in(other).size(), 20u);
}

}  // namespace
}  // namespace telmora
