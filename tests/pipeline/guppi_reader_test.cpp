/*
 * Exercises GuppiReader on small synthetic raw files, from header parsing to sample unpacking, and
 * GuppiBlock's time and frequency arithmetic on its own. A test describes a recording in a
 * SyntheticGuppi, writes it to a temporary directory, patches the bytes if needed and then steps
 * the reader with advance_block or advance_to_block. After a successful step the block pointer
 * gives the header and, if data was requested, the samples. A false return from advance_block
 * means that the files are used up, while malformed or cut-off input must raise GuppiError. File
 * indexes count from 0 and block indexes from 1.
 */
#include "server/pipeline/raw/guppi_reader.h"

#include <cmath>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/synthetic_guppi.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

using test::SyntheticGuppi;
using test::TempDir;

class GuppiReaderTest : public ::testing::Test {
protected:
    // Runs before the test body, so the loggers are registered by the time a reader is
    // constructed.
    void SetUp() override { test::register_test_loggers(); }

    // Calling this again with the same name writes to the same path, so tests that need several
    // files use other names or write_files.
    std::string write(const SyntheticGuppi& spec, const std::string& name = "a.raw") {
        return spec.write_file(dir / name).string();
    }

    // Replaces the data bytes of the last block of a file.
    static void overwrite_tail(const std::string& path, const std::vector<std::uint8_t>& bytes) {
        // Opening for both reading and writing keeps the existing content. With out alone the file
        // would be emptied first.
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        // The size is cast to a signed type before it is negated, because negating the unsigned
        // size would give a huge positive offset. The bytes must not outnumber those of the last
        // data section, or the header before it is overwritten.
        file.seekp(-static_cast<std::streamoff>(bytes.size()), std::ios::end);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    TempDir dir;
};

// Raw files whose headers are malformed, lie about their layout or hold numbers no recording
// has: each is an error, not the end of the data. The generated header of a block is 21
// cards (bytes 0 to 1679) and END (1680 to 1759); each data section is 1024 bytes of zeros.
// Every refusal names the file, and the offset or the key and value at fault.
struct HostileHeaderCase {
    const char* name;
    // Key and value pairs for the generated header. The values are card text, so strings bring
    // their own quotes.
    std::vector<std::pair<std::string, std::string>> cards;
    // Cards written as they stand after the generated ones. The first of them therefore begins at
    // byte 1680, and END moves back by 80 bytes for each.
    std::vector<std::string> raw_cards;
    bool end_card;
    // Cases that need something after the first data section ask for two blocks. A BLOCSIZE of
    // 2048 then still fits in the file and is refused for where it ends, not for being cut off.
    std::uint64_t blocks;
    // The message must contain all of these parts, in whatever order.
    std::vector<std::string> message_parts;
};

// GoogleTest finds this overload by argument lookup and prints the name of the case instead of a
// dump of its fields.
void PrintTo(const HostileHeaderCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class GuppiHostileHeaders : public GuppiReaderTest, public ::testing::WithParamInterface<HostileHeaderCase> {};

TEST_P(GuppiHostileHeaders, AreRefusedBeforeAnyBlockIsRead) {
    const auto& c = GetParam();
    SyntheticGuppi spec;
    spec.cards = c.cards;
    spec.raw_cards = c.raw_cards;
    spec.write_end_card = c.end_card;
    spec.blocks_per_file = c.blocks;
    // Header checks must not depend on whether the samples are wanted, so both ways of stepping
    // have to refuse the file.
    for (const bool read_data : {false, true}) {
        SCOPED_TRACE(read_data ? "with data" : "headers only");
        GuppiReader reader(write(spec), false, false);
        try {
            // The error belongs to this call and not to the constructor, which stands outside the
            // try block.
            reader.advance_block(read_data);
            FAIL() << "the first block was accepted";
        } catch (const GuppiError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("a.raw"), std::string::npos) << text;
            for (const auto& part : c.message_parts)
                EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
        }
    }
}

// Twelve characters stand before the control byte, so in a card that starts at byte 1680 it lies
// at byte 1692.
const std::string kBinaryCard = std::string("OBSERVER= 'A") + '\x01' + "'";

// Offsets follow from 80-byte cards. A header ends at 1760, so BLOCSIZE 512 ends the data at 2272,
// while the next header starts at 1760 + 1024 = 2784. With DIRECTIO the data would start at 2048
// and end at 3072, again not at 2784. One time sample takes 4 channels x 4 bytes = 16 bytes, so
// 1026 is no whole number of samples, but 1008 is (63) and gets as far as the layout check. PKTIDX
// 9007199254740992 is itself in range, yet at one sample per packet and 3 million samples a second
// it means about 3e9 seconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuppiHostileHeaders,
    ::testing::Values(
        HostileHeaderCase{"TwoEqualsSigns", {}, {"OBSERVER= 'a=b'"}, true, 1, {"Unexpected line format"}},
        HostileHeaderCase{"FourBit", {{"NBITS", "4"}}, {}, true, 1, {"4-bit samples not supported"}},
        HostileHeaderCase{"SixteenBit", {{"NBITS", "16"}}, {}, true, 1, {"Invalid number of bits per sample 16"}},
        HostileHeaderCase{"OnePolarisation", {{"NPOL", "1"}}, {}, true, 1, {"Invalid number of polarizations 1"}},
        HostileHeaderCase{"ZeroPolarisations", {{"NPOL", "0"}}, {}, true, 1, {"Invalid number of polarizations 0"}},
        HostileHeaderCase{"ThreePolarisations", {{"NPOL", "3"}}, {}, true, 1, {"Invalid number of polarizations 3"}},
        HostileHeaderCase{"ZeroFrequency", {{"OBSFREQ", "0"}}, {}, true, 1, {"Invalid center frequency 0"}},
        HostileHeaderCase{"ZeroBandwidth", {{"CHAN_BW", "0.0"}}, {}, true, 1, {"Invalid channel bandwidth 0"}},
        HostileHeaderCase{"ZeroChannels", {{"OBSNCHAN", "0"}}, {}, true, 1, {"Invalid number of channels 0"}},
        HostileHeaderCase{"ZeroTimeBin", {{"TBIN", "0"}}, {}, true, 1, {"Invalid time bin 0"}},
        HostileHeaderCase{"NegativeBlockSize", {{"BLOCSIZE", "-4"}}, {}, true, 1, {"Invalid block size -4"}},
        HostileHeaderCase{"BlockOfPartSamples", {{"BLOCSIZE", "1026"}}, {}, true, 1, {"not a whole number"}},
        HostileHeaderCase{"NotANumber", {{"OBSNCHAN", "'many'"}}, {}, true, 1, {"OBSNCHAN has value 'many'"}},
        HostileHeaderCase{"NegativeCount", {{"OBSNCHAN", "-4"}}, {}, true, 1, {"OBSNCHAN has negative value"}},
        HostileHeaderCase{"HugeInteger", {{"PKTIDX", "99999999999999999999"}}, {}, true, 1, {"out of range"}},
        HostileHeaderCase{"BlockLargerThanFile", {{"BLOCSIZE", "4096"}}, {}, true, 1, {"Block data is truncated"}},
        // The data would be read as cards: refused at its first byte.
        HostileHeaderCase{"NoEndBeforeData", {}, {}, false, 2,
                          {"Header card at byte 1680 is not printable ASCII", "byte 0x00 at byte 1680"}},
        HostileHeaderCase{"BinaryCard", {}, {kBinaryCard}, true, 1,
                          {"Header card at byte 1680 is not printable ASCII", "byte 0x01 at byte 1692"}},
        HostileHeaderCase{"EndlessHeader", {}, std::vector<std::string>(600, "SCALE0  = 1.0"), false, 1,
                          {"Header starting at byte 0 has no END card within 512 cards (at byte 40960)"}},
        HostileHeaderCase{"HalfBlockSize", {{"BLOCSIZE", "512"}}, {}, true, 2,
                          {"BLOCSIZE 512 does not match the file: the data from byte 1760 ends at byte 2272",
                           "no header starting with BACKEND follows"}},
        HostileHeaderCase{"DoubleBlockSize", {{"BLOCSIZE", "2048"}}, {}, true, 2,
                          {"BLOCSIZE 2048 does not match the file: the data from byte 1760 ends at byte 3808"}},
        HostileHeaderCase{"BlockSizeShortOfTheEnd", {{"BLOCSIZE", "1008"}}, {}, true, 1,
                          {"BLOCSIZE 1008 does not match the file", "ends at byte 2768",
                           "the file ends 16 bytes later"}},
        HostileHeaderCase{"UnpaddedDirectIo", {{"DIRECTIO", "1"}}, {}, true, 2,
                          {"DIRECTIO = 1 but the header ending at byte 1760 is not padded to a multiple of 512 bytes",
                           "the next header starts at byte 2784, not at byte 3072"}},
        HostileHeaderCase{"DayBeyondTheCalendar", {{"STT_IMJD", "999999999999999"}}, {}, true, 1,
                          {"STT_IMJD has value 999999999999999 outside 0 to 2973483", "card at byte 1200"}},
        HostileHeaderCase{"SecondBeyondTheDay", {{"STT_SMJD", "86401"}}, {}, true, 1,
                          {"STT_SMJD has value 86401 outside 0 to 86400"}},
        HostileHeaderCase{"PacketIndexBeyondDoubles", {{"PKTIDX", "9223372036854775807"}}, {}, true, 1,
                          {"PKTIDX has value 9223372036854775807 outside 0 to 9007199254740992"}},
        HostileHeaderCase{"PacketSizeBeyondPackets", {{"PKTSIZE", "9223372036854775807"}}, {}, true, 1,
                          {"PKTSIZE has value 9223372036854775807 outside 0 to 4294967296"}},
        HostileHeaderCase{"PacketOffsetBeyondYears", {{"PKTIDX", "9007199254740992"}}, {}, true, 1,
                          {"PKTIDX 9007199254740992 of PKTSIZE 16 puts the block", "more than 100000000 s"}},
        HostileHeaderCase{"HugeTimeBin", {{"TBIN", "1e300"}}, {}, true, 1,
                          {"Invalid time bin 1e+300: header key TBIN must lie between 1e-12 and 1 seconds"}},
        HostileHeaderCase{"TinyBandwidth", {{"CHAN_BW", "1e-300"}}, {}, true, 1,
                          {"Invalid channel bandwidth 1e-300: header key CHAN_BW"}},
        HostileHeaderCase{"HugeBandwidth", {{"CHAN_BW", "-1e300"}}, {}, true, 1,
                          {"Invalid channel bandwidth -1e+300: header key CHAN_BW"}},
        HostileHeaderCase{"NotANumberBandwidth", {{"CHAN_BW", "nan"}}, {}, true, 1,
                          {"Invalid channel bandwidth nan: header key CHAN_BW"}},
        HostileHeaderCase{"HugeFrequency", {{"OBSFREQ", "1e300"}}, {}, true, 1,
                          {"Invalid center frequency 1e+300: header key OBSFREQ must lie above 0",
                           "at most 1000000 MHz", "card at byte 480"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuppiReaderTest, HeaderValuesAreParsed) {
    SyntheticGuppi spec;
    // NPOL 4 also describes two polarisations, and the parsed header must say 2.
    spec.npol_card = "4";
    // These values test the lenient side of the parser: padding inside quotes is dropped, a lone
    // quote stays as it is, and a number is read up to the first character that does not belong to
    // it.
    spec.cards = {{"OBSERVER", "'Jane Doe  '"}, {"SRC_NAME", "'"}, {"AZ", "  +12.5xyz"}, {"SCAN", "7"}};
    // Blank cards and cards without an equals sign are passed over, and do not stop the parsing of
    // the others.
    spec.raw_cards = {"", "SCALE0  = 1.0", "COMMENT without an equals sign"};
    GuppiReader reader(write(spec), false, false);
    ASSERT_TRUE(reader.advance_block(false));
    const auto& h = reader.get_block_ptr()->header;
    EXPECT_EQ(h.npol, 2);
    EXPECT_EQ(h.nbits, 8);
    EXPECT_EQ(h.obsnchan, 4u);
    // Channels times samples times bytes, where a sample has two polarisations of one real and one
    // imaginary byte.
    EXPECT_EQ(h.blocsize, 4 * 64 * 4);
    EXPECT_EQ(h.ntime, 64u);
    EXPECT_DOUBLE_EQ(h.obsfreq, 1500.0);
    EXPECT_DOUBLE_EQ(h.chan_bw, 3.0);
    // The rate is the channel bandwidth in Hz, and the time bin is its inverse.
    EXPECT_DOUBLE_EQ(h.sample_rate, 3e6);
    EXPECT_DOUBLE_EQ(h.tbin, 1.0 / 3e6);
    EXPECT_EQ(h.observer, "Jane Doe");
    EXPECT_EQ(h.src_name, "'");
    EXPECT_EQ(h.telescop, "SYNTH");
    EXPECT_FLOAT_EQ(h.az, 12.5f);
    EXPECT_EQ(h.scan, 7u);
    EXPECT_EQ(h.stt_imjd, 60000u);
    EXPECT_FALSE(h.directio);
}

TEST_F(GuppiReaderTest, EndCardIsRecognisedByItsFirstThreeLetters) {
    SyntheticGuppi spec;
    spec.write_end_card = false;
    // This card takes the place of END. If it were not recognised, the zero bytes of the data
    // would be read as header cards.
    spec.raw_cards = {"ENDX"};
    spec.blocks_per_file = 2;
    GuppiReader reader(write(spec), false, false);
    EXPECT_TRUE(reader.advance_block(true));
    EXPECT_TRUE(reader.advance_block(true));
    // After the last whole block the result is false and not an exception, which sets a normal end
    // apart from a truncated file.
    EXPECT_FALSE(reader.advance_block(true));
}

struct DirectIoCase {
    const char* name;
    bool directio;
    // Offset of the first data byte. The header takes 81 x 80 = 6480 bytes, and the next multiple
    // of 512 is 13 x 512 = 6656.
    std::uint64_t data_start;
};

class GuppiDirectIo : public GuppiReaderTest, public ::testing::WithParamInterface<DirectIoCase> {};

TEST_P(GuppiDirectIo, DataStartsAtTheNextSector) {
    // 21 generated cards, 59 blank ones and END: the header ends at byte 6480.
    SyntheticGuppi spec;
    spec.directio = GetParam().directio;
    spec.raw_cards.assign(59, "");
    spec.blocks_per_file = 1;
    const auto path = write(spec);
    std::vector<std::uint8_t> data(spec.blocsize(), 0);
    data[0] = 7;  // channel 0, sample 0, polarisation 0, real
    data[1] = static_cast<std::uint8_t>(-9);
    overwrite_tail(path, data);
    // Confirms the padding in the generated file first, so that a failure further down points to
    // the reader.
    ASSERT_EQ(std::filesystem::file_size(path), GetParam().data_start + spec.blocsize());

    GuppiReader reader(path, false, false);
    ASSERT_TRUE(reader.advance_block(true));
    EXPECT_EQ(reader.get_file_position(), GetParam().data_start + spec.blocsize());
    // Had the reader started at the wrong offset, it would have found padding or a later zero byte
    // here instead of the two marked ones.
    EXPECT_EQ(reader.get_block_ptr()->samples[0], std::complex<float>(7.0f, -9.0f));
    EXPECT_FALSE(reader.advance_block(true));
}

INSTANTIATE_TEST_SUITE_P(Cases, GuppiDirectIo,
                         ::testing::Values(DirectIoCase{"Padded", true, 6656}, DirectIoCase{"Unpadded", false, 6480}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnpackCase {
    const char* name;
    int nbits;
    bool swap_iq;
    // Only the start of the block is given. The remaining bytes stay zero, and their values are
    // not compared.
    std::vector<std::uint8_t> first_bytes;
    std::vector<std::complex<float>> first_values;
};

class GuppiUnpack : public GuppiReaderTest, public ::testing::WithParamInterface<UnpackCase> {};

TEST_P(GuppiUnpack, BytesBecomeComplexValues) {
    const auto& c = GetParam();
    SyntheticGuppi spec;
    spec.nbits = c.nbits;
    spec.obsnchan = 1;
    // One channel of four samples gives 16 bytes at 8 bits and 4 bytes at 2 bits, since a 2-bit
    // sample of both polarisations fits in one byte.
    spec.ntime = 4;
    spec.blocks_per_file = 1;
    const auto path = write(spec);
    std::vector<std::uint8_t> data(spec.blocsize(), 0);
    std::copy(c.first_bytes.begin(), c.first_bytes.end(), data.begin());
    overwrite_tail(path, data);

    GuppiReader reader(path, c.swap_iq, false);
    ASSERT_TRUE(reader.advance_block(true));
    const auto block = reader.get_block_ptr();
    // The axes are channel, time and polarisation, with polarisation running fastest. The first
    // two values are thus both polarisations of sample 0.
    EXPECT_EQ(block->shape, (std::array<std::uint64_t, 3>{1, 4, 2}));
    ASSERT_EQ(block->samples.size(), 8u);
    for (std::size_t i = 0; i < c.first_values.size(); ++i) {
        EXPECT_EQ(block->samples[i], c.first_values[i]) << "value " << i;
    }
}

// The outer of the two magnitudes a 2-bit sample can have. The inner one is 1.
constexpr float kHigh = 3.335875f;

// As signed bytes, 0xFD is -3 and 0x80 is -128. The 2-bit byte 00 01 10 11 is taken from its high
// bits down, and its codes stand for kHigh, 1, -1 and -kHigh. Swapping exchanges the real and
// imaginary part within a value, but not the polarisations.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuppiUnpack,
    ::testing::Values(
        UnpackCase{"EightBit", 8, false, {5, 0xFD, 0x80, 0x7F}, {{5.0f, -3.0f}, {-128.0f, 127.0f}}},
        UnpackCase{"EightBitSwapped", 8, true, {5, 0xFD, 0x80, 0x7F}, {{-3.0f, 5.0f}, {127.0f, -128.0f}}},
        UnpackCase{"TwoBit", 2, false, {0b00011011}, {{kHigh, 1.0f}, {-1.0f, -kHigh}}},
        UnpackCase{"TwoBitSwapped", 2, true, {0b00011011}, {{1.0f, kHigh}, {-kHigh, -1.0f}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChannelRangeCase {
    const char* name;
    std::uint64_t first;
    // Zero asks for all channels from the first one on.
    std::uint64_t count;
    std::uint64_t expected;
};

class GuppiChannelRange : public GuppiReaderTest, public ::testing::WithParamInterface<ChannelRangeCase> {};

TEST_P(GuppiChannelRange, LoadsTheRequestedChannels) {
    const auto& c = GetParam();
    SyntheticGuppi spec;
    spec.obsnchan = 64;
    spec.ntime = 2;
    spec.blocks_per_file = 2;
    const auto path = write(spec);
    // Every byte of channel k holds k, so each loaded value names its channel.
    std::vector<std::uint8_t> data(spec.blocsize());
    // A channel fills ntime x 4 = 8 consecutive bytes, so bytes 0 to 7 hold 0 and the last one,
    // 511, holds 63. Channel numbers up to 63 also fit in a signed byte.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i / (spec.ntime * 4));
    overwrite_tail(path, data);

    GuppiReader reader(path, false, false);
    // Steps over block 1, whose data is still zero. Only the last block was overwritten with
    // channel numbers.
    ASSERT_TRUE(reader.advance_block(false));
    ASSERT_TRUE(reader.advance_block(true, c.first, c.count));
    const auto block = reader.get_block_ptr();
    ASSERT_EQ(block->shape[0], c.expected);
    ASSERT_EQ(block->samples.size(), c.expected * 2 * 2);
    EXPECT_EQ(block->samples.front().real(), static_cast<float>(c.first));
    // The last value belongs to the last loaded channel: with first = 10 and 5 channels loaded,
    // that is channel 14.
    EXPECT_EQ(block->samples.back().imag(), static_cast<float>(c.first + c.expected - 1));
    // The reader stands at the end of the block whatever was loaded.
    EXPECT_EQ(reader.get_file_position(), std::filesystem::file_size(path));
}

// A count that runs past the last channel is cut to what is left, 64 - 10 = 54, and is not an
// error.
INSTANTIATE_TEST_SUITE_P(Cases, GuppiChannelRange,
                         ::testing::Values(ChannelRangeCase{"AllRemaining", 10, 0, 54},
                                           ChannelRangeCase{"CountBeyondEnd", 10, 100, 54},
                                           ChannelRangeCase{"Middle", 10, 5, 5},
                                           ChannelRangeCase{"LastOne", 63, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuppiReaderTest, FirstChannelPastTheEndIsAnError) {
    SyntheticGuppi spec;
    GuppiReader reader(write(spec), false, false);
    // The four channels are numbered 0 to 3, so 4 is the first invalid one. Unlike a count that is
    // too large, it is refused even though count 0 asks for whatever remains.
    EXPECT_THROW(reader.advance_block(true, 4, 0), GuppiError);
}

TEST_F(GuppiReaderTest, WalksFilesInOrderAndReportsLeavingThem) {
    SyntheticGuppi spec;
    spec.blocks_per_file = 2;
    const auto paths = spec.write_files(dir.path(), "scan", 2);
    GuppiReader reader(paths, false, false);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> positions;
    std::vector<bool> changes;
    bool changed = false;
    while (reader.advance_block(true, 0, 0, &changed)) {
        positions.emplace_back(reader.get_file_index(), reader.get_block_index());
        changes.push_back(changed);
        // Reset by hand, so that a true from one step cannot be taken for a file change in the
        // next.
        changed = false;
    }
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{0, 1}, {0, 2}, {1, 1}, {1, 2}};
    EXPECT_EQ(positions, expected);
    // Entering the first file does not count as a change. The only true belongs to the first block
    // of the second file.
    EXPECT_EQ(changes, (std::vector<bool>{false, false, true, false}));
    EXPECT_TRUE(changed);  // leaving the last file ends the data
    EXPECT_TRUE(reader.at_end_of_files());
    EXPECT_EQ(reader.get_current_filename(), "");
    EXPECT_FALSE(reader.advance_block(true));

    // Closing also rewinds: the next step opens the first file of the list again.
    reader.close_file();
    EXPECT_FALSE(reader.at_end_of_files());
    ASSERT_TRUE(reader.advance_block(false));
    EXPECT_EQ(reader.get_current_filename(), paths[0]);
    EXPECT_EQ(reader.get_block_index(), 1u);
}

TEST_F(GuppiReaderTest, MissingFileIsAnErrorAfterTheFilesBeforeIt) {
    SyntheticGuppi spec;
    spec.blocks_per_file = 2;
    const auto first = write(spec);
    const std::string missing = (dir / "missing.raw").string();
    GuppiReader reader(std::vector<std::string>{first, missing}, false, false);
    EXPECT_TRUE(reader.advance_block(true));
    EXPECT_TRUE(reader.advance_block(true));
    // The second attempt shows that the error stays. The reader must not skip the missing file and
    // report a normal end of data.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            reader.advance_block(true);
            FAIL() << "expected an error";
        } catch (const GuppiError& e) {
            EXPECT_NE(std::string(e.what()).find("Failed to open file " + missing), std::string::npos) << e.what();
        }
    }
}

struct TruncationCase {
    const char* name;
    std::uint64_t cut;  // bytes removed from the end of a two-block file
    bool read_data;
    const char* message;
};

class GuppiTruncation : public GuppiReaderTest, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(GuppiTruncation, IsAnErrorAfterTheWholeBlocks) {
    const auto& c = GetParam();
    SyntheticGuppi spec;
    spec.blocks_per_file = 2;
    const auto path = write(spec);
    // Cutting from the end leaves block 1 whole, together with at least the first cards of the
    // second header.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - c.cut);
    GuppiReader reader(path, false, false);
    // The first block must still be delivered, so the damage is reported only when the reader gets
    // to it.
    EXPECT_TRUE(reader.advance_block(c.read_data));
    try {
        reader.advance_block(c.read_data);
        FAIL() << "expected " << c.message;
    } catch (const GuppiError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("block 2"), std::string::npos) << e.what();
    }
}

// A cut of 1024 bytes removes just the data. Another 80 take the END card and leave the file
// ending between two cards, while 80 x 3 + 30 leave 18 whole cards and 50 bytes of the next. The
// headers-only case shows that missing data is noticed even when it is not read.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuppiTruncation,
    ::testing::Values(TruncationCase{"DataWithSamples", 1, true, "Block data is truncated"},
                      TruncationCase{"DataHeadersOnly", 100, false, "Block data is truncated"},
                      TruncationCase{"InsideCard", 1024 + 80 * 3 + 30, true, "Failed to read 80 bytes of header"},
                      TruncationCase{"BeforeEnd", 1024 + 80, true, "no END card"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuppiReaderTest, AdvanceToBlockPositionsWithinAFile) {
    SyntheticGuppi spec;
    spec.blocks_per_file = 4;
    const auto paths = spec.write_files(dir.path(), "scan", 2);
    GuppiReader reader(paths, false, false);

    // Block 3 counts from 1 within its file, while pktidx_of_block counts from 0 over the whole
    // recording, hence the 2 below.
    ASSERT_TRUE(reader.advance_to_block(0, 3));
    EXPECT_EQ(reader.get_file_index(), 0u);
    EXPECT_EQ(reader.get_block_index(), 3u);
    EXPECT_EQ(reader.get_block_ptr()->header.pktidx, spec.pktidx_of_block(2));
    EXPECT_EQ(reader.get_block_ptr()->shape[0], 4u);

    // Block 0 lands on the first block, the same as block 1 would. The last two arguments are the
    // first channel and the channel count, so two of the four channels are loaded.
    ASSERT_TRUE(reader.advance_to_block(1, 0, 1, 2));
    EXPECT_EQ(reader.get_block_index(), 1u);
    // The first file holds blocks 0 to 3 of the recording, so the second one begins with block 4.
    EXPECT_EQ(reader.get_block_ptr()->header.pktidx, spec.pktidx_of_block(4));
    EXPECT_EQ(reader.get_block_ptr()->shape[0], 2u);

    // File 0 has four blocks: block 5 would be file 1's first, which is not what was asked.
    EXPECT_FALSE(reader.advance_to_block(0, 5));

    // A file index past the list counts as reaching the end of the data. The call returns true
    // although no block is there, so callers have to ask at_end_of_files.
    EXPECT_TRUE(reader.advance_to_block(5, 1));
    EXPECT_TRUE(reader.at_end_of_files());
    EXPECT_FALSE(reader.advance_block(true));
}

struct StartTimeCase {
    const char* name;
    int nbits;
    std::uint64_t pktsize;  // 0: one time sample per packet
};

class GuppiStartTime : public GuppiReaderTest, public ::testing::WithParamInterface<StartTimeCase> {};

TEST_P(GuppiStartTime, BlocksFollowEachOtherAcrossFilesAndGaps) {
    SyntheticGuppi spec;
    spec.nbits = GetParam().nbits;
    spec.pktsize = GetParam().pktsize;
    spec.ntime = 256;
    spec.blocks_per_file = 2;
    spec.first_pktidx = 1000;
    // The block number counts from 0 over the recording, so this is the second block of the second
    // file. The gap is given in samples.
    spec.gaps_before_block = {{3, 512}};
    const auto paths = spec.write_files(dir.path(), "scan", 2);
    GuppiReader reader(paths, false, false);
    const double tbin = spec.tbin();
    const double block_seconds = 256 * tbin;
    const PrecTime origin(spec.start_unix_seconds());
    // PKTIDX counts packets, not samples. With 64 samples per packet, index 1000 lies 64000
    // samples after the origin.
    const double first_offset = static_cast<double>(1000 * spec.samples_per_packet()) * tbin;
    // Blocks 0 to 2 are contiguous, block 3 comes after 512 missing samples.
    const std::vector<double> offsets = {first_offset, first_offset + block_seconds,
                                         first_offset + 2 * block_seconds,
                                         first_offset + 3 * block_seconds + 512 * tbin};
    for (double offset : offsets) {
        ASSERT_TRUE(reader.advance_block(false));
        const PrecTime start = reader.get_block_ptr()->get_start_time();
        // The difference is taken in PrecTime before it becomes a double. Around 1.7e9 seconds
        // neighbouring doubles are about 2e-7 apart, which would drown the tolerance of 1e-12.
        EXPECT_NEAR((start - origin).to_double(), offset, 1e-12) << "block " << reader.get_block_index();
    }
}

// A time sample takes 4 channels x 4 bytes at 8 bits and 4 x 1 at 2 bits, so the large packets
// hold 64 and 128 samples. Blocks of 256 samples and the gap of 512 are whole numbers of packets
// in all the cases.
INSTANTIATE_TEST_SUITE_P(Cases, GuppiStartTime,
                         ::testing::Values(StartTimeCase{"EightBit", 8, 0}, StartTimeCase{"TwoBit", 2, 0},
                                           StartTimeCase{"EightBitLargePackets", 8, 4 * 4 * 64},
                                           StartTimeCase{"TwoBitLargePackets", 2, 4 * 1 * 128}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GuppiBlock, StartOfDayIsAWholeSecond) {
    GuppiBlock block;
    block.header.stt_imjd = 60000;
    block.header.stt_smjd = 43200;
    block.header.nbits = 8;
    block.header.npol = 2;
    block.header.obsnchan = 64;
    block.header.tbin = 1e-6;
    block.header.pktsize = 8192;
    const PrecTime start = block.get_start_time();
    // 40587 is the day number of 1 January 1970 in the Modified Julian calendar. This makes 19413
    // days and half a day, or 1677326400 seconds.
    EXPECT_EQ(start.seconds, (60000 - 40587) * 86400LL + 43200);
    // Compared exactly: no packet index is set on this block, so nothing may be added to the whole
    // second.
    EXPECT_EQ(start.fraction, 0.0);
}

struct ChanFreqCase {
    const char* name;
    double chan_bw;
    float sign;
    std::vector<double> expected;  // channels 0 to 3 in MHz
};

class GuppiChanFreq : public ::testing::TestWithParam<ChanFreqCase> {};

// The centre of channel c is obsfreq + sign x chan_bw x (c - 1.5), where 1.5 is the middle of
// channels 0 to 3. With 2 MHz channels, channel 0 lies at 1500 - 3 = 1497 MHz. No channel is
// centred on obsfreq itself, because their number is even.
TEST_P(GuppiChanFreq, CentresFollowBandwidthSignAndInversion) {
    GuppiBlock block;
    block.header.obsfreq = 1500.0;
    block.header.obsnchan = 4;
    block.header.chan_bw = GetParam().chan_bw;
    block.chan_order_sign = GetParam().sign;
    for (std::uint64_t c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(block.get_chan_freq(c), GetParam().expected[c]) << c;
}

// Either a negative bandwidth or an inverted order reverses the list, and both together cancel
// out.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuppiChanFreq,
    ::testing::Values(ChanFreqCase{"Ascending", 2.0, 1.0f, {1497.0, 1499.0, 1501.0, 1503.0}},
                      ChanFreqCase{"NegativeBandwidth", -2.0, 1.0f, {1503.0, 1501.0, 1499.0, 1497.0}},
                      ChanFreqCase{"Inverted", 2.0, -1.0f, {1503.0, 1501.0, 1499.0, 1497.0}},
                      ChanFreqCase{"InvertedNegative", -2.0, -1.0f, {1497.0, 1499.0, 1501.0, 1503.0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telmora
