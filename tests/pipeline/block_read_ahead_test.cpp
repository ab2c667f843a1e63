/*
 * Compares blocks handed out by a read-ahead with those of a plain reader over the same synthetic
 * recording. The parameterised test first records each block and reader position in turn, then
 * wraps a second reader with the same settings and walks both sequences by one index. Positions
 * matter as much as samples, since both are compared after every step and again at the end. A
 * separate test covers a list whose second file does not exist.
 */
#include "server/pipeline/raw/block_read_ahead.h"

#include <memory>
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

ReaderPosition position_of(const GuppiReader& reader) {
    return ReaderPosition{reader.get_current_filename(), reader.get_file_position(), reader.get_file_index(),
                          reader.get_block_index()};
}

// The block number only labels the failure messages and takes no part in the comparison.
void expect_same(const ReaderPosition& a, const ReaderPosition& b, std::size_t block) {
    EXPECT_EQ(a.fileName, b.fileName) << "block " << block;
    EXPECT_EQ(a.filePosition, b.filePosition) << "block " << block;
    EXPECT_EQ(a.fileIndex, b.fileIndex) << "block " << block;
    EXPECT_EQ(a.blockIndex, b.blockIndex) << "block " << block;
}

struct Case {
    const char* name;
    int nbits;
    bool keep_8bit;
    bool invert_channel_order;
    std::uint64_t first_channel;
    std::uint64_t channel_count;
    std::uint64_t skipped_blocks;  // read in turn before reading ahead starts, as after a resume
};

class BlockReadAheadTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { test::register_test_loggers(); }
    TempDir dir;
};

// Every block and every position the read-ahead hands out is what reading in turn gives,
// across files and up to the end of the list.
TEST_P(BlockReadAheadTest, HandsOutWhatReadingInTurnGives) {
    const Case& c = GetParam();
    SyntheticGuppi spec;
    spec.nbits = c.nbits;
    spec.obsnchan = 5;
    spec.ntime = 48;
    spec.blocks_per_file = 3;
    spec.noise_rms = c.nbits == 8 ? 20.0 : 0.0;
    spec.gaps_before_block = {{4, 100}};
    const auto paths = spec.write_files(dir.path(), "scan", 2);

    struct Seen {
        GuppiBlock block;
        ReaderPosition position;
    };
    std::vector<Seen> in_turn;
    {
        GuppiReader reader(paths, false, c.invert_channel_order);
        reader.keep_8bit_samples(c.keep_8bit);
        while (reader.advance_block(true, c.first_channel, c.channel_count)) {
            // The block is copied into the list, not kept by pointer, so the entry does not depend
            // on what the reader does with its block on the next advance.
            in_turn.push_back({*reader.get_block_ptr(), position_of(reader)});
        }
        in_turn.push_back({GuppiBlock{}, position_of(reader)});  // where the end leaves the reader
    }
    // Two files of three blocks give six entries, and the end position pushed after the loop makes
    // seven.
    ASSERT_EQ(in_turn.size(), 7u);

    auto reader = std::make_shared<GuppiReader>(paths, false, c.invert_channel_order);
    reader->keep_8bit_samples(c.keep_8bit);
    for (std::uint64_t b = 0; b < c.skipped_blocks; ++b) {
        ASSERT_TRUE(reader->advance_block(true, c.first_channel, c.channel_count));
    }
    StageClock clock;
    BlockReadAhead ahead(reader, c.first_channel, c.channel_count, &clock);
    // Before the first next(), the position must still be the one the reader was handed over with.
    // With two skipped blocks that is entry 1, the second block read. With none skipped there is
    // no earlier entry to compare with.
    if (c.skipped_blocks != 0) expect_same(ahead.position(), in_turn[c.skipped_blocks - 1].position, 0);
    std::size_t index = c.skipped_blocks;
    while (ahead.next()) {
        // The last entry holds only the end position and an empty block. If a seventh block were
        // handed out, index would be 6 and 7 < 7 fails, which stops the test before that entry is
        // taken for a block.
        ASSERT_LT(index + 1, in_turn.size());
        const GuppiBlock& expected = in_turn[index].block;
        const GuppiBlock& got = *ahead.block();
        EXPECT_EQ(got.shape, expected.shape) << "block " << index;
        EXPECT_EQ(got.samples, expected.samples) << "block " << index;
        EXPECT_EQ(got.samples_8bit, expected.samples_8bit) << "block " << index;
        EXPECT_EQ(got.chan_order_sign, expected.chan_order_sign) << "block " << index;
        EXPECT_EQ(got.get_start_time(), expected.get_start_time()) << "block " << index;
        expect_same(ahead.position(), in_turn[index].position, index);
        ++index;
    }
    // Catches a read-ahead that ends early: index must have reached 6, the entry of the end
    // position, whatever number of blocks was skipped.
    EXPECT_EQ(index, in_turn.size() - 1);
    expect_same(ahead.position(), in_turn.back().position, index);
    // Asking again after the end must keep answering false.
    EXPECT_FALSE(ahead.next());
    EXPECT_GT(clock.seconds(StageClock::Phase::Read), 0.0);
}

const Case kCases[] = {
    {"floats", 8, false, false, 0, 0, 0},
    {"kept_8bit", 8, true, false, 0, 0, 0},
    {"channel_range_inverted", 8, true, true, 1, 3, 0},
    {"two_bit", 2, true, false, 2, 0, 0},
    {"after_blocks_read_in_turn", 8, true, false, 0, 0, 2},
};

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BlockReadAheadTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed read reaches the consumer when it asks for that block, after the blocks before it.
TEST(BlockReadAheadFailure, IsRethrownAtTheBlockThatFailed) {
    test::register_test_loggers();
    TempDir dir;
    SyntheticGuppi spec;
    spec.blocks_per_file = 2;
    const std::string first = spec.write_file(dir / "a.raw").string();
    auto reader = std::make_shared<GuppiReader>(std::vector<std::string>{first, (dir / "missing.raw").string()},
                                                false, false);
    BlockReadAhead ahead(reader, 0, 0, nullptr);
    // Both blocks of the first file must arrive normally, even if the read of the missing file has
    // already failed by then. The third call is the first to need that file, so the error belongs
    // there.
    EXPECT_TRUE(ahead.next());
    EXPECT_TRUE(ahead.next());
    EXPECT_THROW(ahead.next(), GuppiError);
}

}  // namespace
}  // namespace telmora
