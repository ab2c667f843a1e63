/*
 * Checks how front-end settings of several raw files are reconciled when they are scanned as one
 * recording. Synthetic files go to a temporary directory, and scan_front_end_settings reads them
 * in order while filling the metadata record. The parameterised cases spoil a second file, or the
 * second block inside it, and expect a runtime_error that pins down the place and the two values.
 * The last test covers the allowed difference: a file as a whole may sit in another band, and then
 * gets its own entry in the record.
 */
#include "server/pipeline/raw/front_end_scan.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/synthetic_guppi.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using test::SyntheticGuppi;

// The record starts without front-end settings, so the entries counted after a scan come from that
// scan alone.
TMCMetadata empty_record() {
    return TMCMetadata({}, false, false, false, 0, 1024, 512, TileSize{1024, 1024}, 1.0, 1.0);
}

// The blocks of the recording: 8-bit samples, 4 channels of 3 MHz at 1500 MHz, 1024-byte blocks.
SyntheticGuppi recording() {
    // The block size follows from the layout: 4 channels x 64 samples x 2 polarisations x 2 parts
    // of one byte make 1024 bytes.
    SyntheticGuppi spec;
    spec.blocks_per_file = 2;
    return spec;
}

// Two one-block pieces of a recording written one after the other into one file.
fs::path write_joined(const fs::path& path, const SyntheticGuppi& first, const SyntheticGuppi& second) {
    // The pieces are numbered 0 and 1, so the joined file reads as two consecutive blocks.
    const fs::path a = first.write_file(path.string() + ".a", 0);
    const fs::path b = second.write_file(path.string() + ".b", 1);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& piece : {a, b}) {
        std::ifstream in(piece, std::ios::binary);
        out << in.rdbuf();
    }
    // Closing flushes the buffered bytes, so a failed last write shows in the stream state tested
    // next. The pieces are removed only after that test has passed.
    out.close();
    if (!out) throw std::runtime_error("Cannot join " + path.string());
    fs::remove(a);
    fs::remove(b);
    return path;
}

struct MismatchCase {
    const char* name;
    // Changes the settings of the second file, or of its second block.
    std::function<void(SyntheticGuppi&)> spoil;
    // True puts the change in block 2 of the second file, behind an unspoiled block 1. False
    // spoils the second file from its first block on.
    bool blocks_of_one_file_differ;
    std::string key;
    // Both values are compared as text, so they must be written as the message prints them: 3 and
    // not 3.0.
    std::string found;
    std::string expected;
};

class FrontEndMismatch : public ::testing::TestWithParam<MismatchCase> {
protected:
    void SetUp() override { test::register_test_loggers(); }
    test::TempDir dir;
};

TEST_P(FrontEndMismatch, IsRefusedNamingFileKeyAndBothValues) {
    const auto& c = GetParam();
    const SyntheticGuppi first = recording();
    SyntheticGuppi second = recording();
    c.spoil(second);
    const fs::path a = first.write_file(dir / "scan.0000.raw", 0);
    fs::path b;
    if (c.blocks_of_one_file_differ) {
        SyntheticGuppi start = recording();
        start.blocks_per_file = 1;
        second.blocks_per_file = 1;
        b = write_joined(dir / "scan.0001.raw", start, second);
    } else {
        // Numbering goes on at 2, after blocks 0 and 1 of the first file, so the spoiled setting
        // is the intended difference between the files.
        b = second.write_file(dir / "scan.0001.raw", first.blocks_per_file);
    }

    TMCMetadata record = empty_record();
    try {
        scan_front_end_settings(record, {a, b});
        // Reached only when the scan did not throw. Another exception type escapes the handler
        // below and fails the test as well.
        FAIL() << "the files were scanned together";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        // The band is held against the file's own first block, everything else against the recording's.
        const std::string reference =
            c.key == "OBSFREQ" ? "the first block of " + b.string() : "raw file " + a.string();
        const std::string wanted = fmt::format("Raw file {} block {} has {} {} but {} has {} {}", b.string(),
                                               c.blocks_of_one_file_differ ? 2 : 1, c.key, c.found, reference, c.key,
                                               c.expected);
        // A substring search leaves the message free to carry more text around the expected
        // sentence.
        EXPECT_NE(text.find(wanted), std::string::npos) << text << "\nwanted: " << wanted;
    }
}

// Several cases keep the block at 1024 bytes, so the block size cannot give the change away: 2-bit
// samples take 1 byte instead of 4 per channel and time, hence 256 samples instead of 64.
// LongerBlocks does the reverse and changes only the length, 4 x 128 x 4 = 2048 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrontEndMismatch,
    ::testing::Values(
        // 8 channels of 32 samples fill the same 1024 bytes as 4 channels of 64.
        MismatchCase{"MoreChannelsInTheSameBlockSize",
                     [](SyntheticGuppi& s) {
                         s.obsnchan = 8;
                         s.ntime = 32;
                     },
                     false, "OBSNCHAN", "8", "4"},
        MismatchCase{"NarrowerChannels", [](SyntheticGuppi& s) { s.chan_bw_mhz = 1.5; }, false, "CHAN_BW", "1.5", "3"},
        MismatchCase{"ReversedChannels", [](SyntheticGuppi& s) { s.chan_bw_mhz = -3.0; }, false, "CHAN_BW", "-3", "3"},
        MismatchCase{"TwoBitSamples",
                     [](SyntheticGuppi& s) {
                         s.nbits = 2;
                         s.ntime = 256;
                     },
                     false, "NBITS", "2", "8"},
        MismatchCase{"OtherTimeBin", [](SyntheticGuppi& s) { s.cards = {{"TBIN", "4e-07"}}; }, false, "TBIN",
                     "4e-07", fmt::format("{}", recording().tbin())},
        MismatchCase{"LongerBlocks", [](SyntheticGuppi& s) { s.ntime = 128; }, false, "BLOCSIZE", "2048", "1024"},
        MismatchCase{"RetunedInsideAFile", [](SyntheticGuppi& s) { s.obsfreq_mhz = 1200.0; }, true, "OBSFREQ",
                     "1200", "1500"},
        MismatchCase{"ChannelsChangeInsideAFile",
                     [](SyntheticGuppi& s) {
                         s.obsnchan = 8;
                         s.ntime = 32;
                     },
                     true, "OBSNCHAN", "8", "4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrontEndScan, FilesOfAnotherBandKeepTheirOwnSetting) {
    test::register_test_loggers();
    test::TempDir dir;
    SyntheticGuppi low = recording();
    SyntheticGuppi high = recording();
    high.obsfreq_mhz = 1200.0;
    const fs::path a = low.write_file(dir / "scan.0000.raw", 0);
    const fs::path b = high.write_file(dir / "scan.0001.raw", 2);
    TMCMetadata record = empty_record();
    const auto extents = scan_front_end_settings(record, {a, b});
    ASSERT_EQ(record.frontEndSettings.size(), 2u);
    // Four channels of 3 MHz span 12 MHz, so the band reaches 6 MHz to either side of its centre:
    // 1500 - 6 = 1494 MHz, given here in Hz.
    EXPECT_DOUBLE_EQ(extents[0].freqHz.min, 1494e6);
    EXPECT_DOUBLE_EQ(extents[1].freqHz.min, 1194e6);
    // The bounds enclose both bands, from the bottom of the low one (1200 - 6) to the top of the
    // other (1500 + 6), including the gap between 1206 and 1494 MHz.
    EXPECT_DOUBLE_EQ(record.bounds.freq.min, 1194e6);
    EXPECT_DOUBLE_EQ(record.bounds.freq.max, 1506e6);
}

}  // namespace
}  // namespace telmora
