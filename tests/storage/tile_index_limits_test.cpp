// The edges of the tiles a collection record can place, as the checked index loaders
// judge single records: the last tile meeting the extent is kept, the next one refused.

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/storage/metadata_bytes.h"

namespace telmora {
namespace {

// Tiles of 1 s and 1 Hz over 100.25-108.5 s and 1000.5-1004.25 Hz, zooms up to (2, 1):
// level-0 tiles 100-108 and 1000-1004, 25-27 in time at zoom 2, 500-502 in frequency at
// zoom 1. One front-end setting of two channels, 2.5 Hz and 1.25 Hz wide; IQ time tiles
// 0-8 over the 8.25 s.
TMCMetadata edge_record() {
    TMCMetadata record({}, true, false, false, 0, 1024, 0, TileSize{16, 16}, 1.0, 1.0);
    record.bounds = Bounds{Range{100.25, 108.5}, Range{1000.5, 1004.25}, Range{0.0, 1.0}};
    record.maxTimeZoom = 2;
    record.maxFreqZoom = 1;
    record.frontEndSettings = {
        FrontEndSetting{record.bounds.time, record.bounds.freq, {Range{1000.5, 1003.0}, Range{1003.0, 1004.25}}}};
    return record;
}

// The same grid with extents whose edges fall on tile boundaries (or a little off them):
// the stage's own edges can lie a rounding beyond such a boundary.
TMCMetadata boundary_record(double time_max) {
    TMCMetadata record = edge_record();
    record.bounds.time = Range{100.0, time_max};
    record.bounds.freq = Range{1000.0, 1004.0};
    record.frontEndSettings = {FrontEndSetting{record.bounds.time, record.bounds.freq, {Range{1000.0, 1003.0}}}};
    return record;
}
TMCMetadata on_boundaries() { return boundary_record(108.0); }
TMCMetadata just_before_a_boundary() { return boundary_record(108.0 - 1e-9); }
TMCMetadata just_after_a_boundary() { return boundary_record(108.0 + 1e-9); }

template <typename Entry>
std::vector<std::uint8_t> one_record(const Entry& entry) {
    MetadatumRecord record{};
    entry.serialize(record);
    return {record.begin(), record.end()};
}

struct EdgeCase {
    const char* name;
    TMCMetadata (*record)();
    bool iq;
    std::int64_t ti, fi, third, fourth;
    const char* refusal;  // empty: the record is kept
    friend void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }
};

class TileIndexLimitsTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(TileIndexLimitsTest, KeepsTheLastTileOfEachSpanAndRefusesTheNext) {
    const auto& c = GetParam();
    const TMCMetadata record = c.record();
    const auto bytes = c.iq ? one_record(IQMetadatum(c.ti, c.fi, c.third, c.fourth, 0, 1, 0, Bytes32{}))
                            : one_record(TelMetadatum(c.ti, c.fi, c.third, c.fourth, 0, 1, 0, Bytes32{}));
    const auto check = [&] {
        if (c.iq) {
            check_collection_iqm(bytes, record, "x.iqm");
        } else {
            check_collection_tmm(bytes, record, "x.tmm");
        }
    };
    if (std::string(c.refusal).empty()) {
        EXPECT_NO_THROW(check());
        return;
    }
    try {
        check();
        ADD_FAILURE() << "kept";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TileIndexLimitsTest,
    ::testing::Values(
        EdgeCase{"FirstTimeTile", edge_record, false, 100, 1000, 0, 0, ""},
        EdgeCase{"BeforeTheFirstTimeTile", edge_record, false, 99, 1000, 0, 0, "time index 99 outside 100..108"},
        EdgeCase{"LastTimeTile", edge_record, false, 108, 1000, 0, 0, ""},
        EdgeCase{"AfterTheLastTimeTile", edge_record, false, 109, 1000, 0, 0, "time index 109 outside 100..108"},
        EdgeCase{"FirstFrequencyTile", edge_record, false, 100, 1000, 0, 0, ""},
        EdgeCase{"BeforeTheFirstFrequencyTile", edge_record, false, 100, 999, 0, 0,
                 "frequency index 999 outside 1000..1004"},
        EdgeCase{"LastFrequencyTile", edge_record, false, 100, 1004, 0, 0, ""},
        EdgeCase{"AfterTheLastFrequencyTile", edge_record, false, 100, 1005, 0, 0,
                 "frequency index 1005 outside 1000..1004"},
        EdgeCase{"LastTimeTileTwoZoomsUp", edge_record, false, 27, 1000, 2, 0, ""},
        EdgeCase{"AfterItTwoZoomsUp", edge_record, false, 28, 1000, 2, 0, "time index 28 outside 25..27"},
        EdgeCase{"FirstFrequencyTileOneZoomUp", edge_record, false, 100, 500, 0, 1, ""},
        EdgeCase{"BeforeItOneZoomUp", edge_record, false, 100, 499, 0, 1, "frequency index 499 outside 500..502"},
        EdgeCase{"TopZoom", edge_record, false, 25, 500, 2, 1, ""},
        EdgeCase{"TimeZoomAboveTheTop", edge_record, false, 12, 500, 3, 1, "time zoom 3 outside 0..2"},
        EdgeCase{"NegativeFrequencyZoom", edge_record, false, 100, 1000, 0, -1, "frequency zoom -1 outside 0..1"},
        EdgeCase{"IqLastTimeTile", edge_record, true, 8, 0, 0, 0, ""},
        EdgeCase{"IqAfterTheLastTimeTile", edge_record, true, 9, 0, 0, 0, "time index 9 outside 0..8"},
        EdgeCase{"IqLastFrequencyTileOfTheWideChannel", edge_record, true, 0, 2, 0, 0, ""},
        EdgeCase{"IqAfterTheWideChannel", edge_record, true, 0, 3, 0, 0, "frequency index 3 outside 0..2"},
        EdgeCase{"IqThatTileInTheNarrowChannel", edge_record, true, 0, 2, 0, 1, "frequency index 2 outside 0..1"},
        EdgeCase{"IqChannelAfterTheLast", edge_record, true, 0, 0, 0, 2,
                 "channel 2 outside 0..1 of front-end setting 0"},
        // An edge on a tile boundary keeps the tile on its far side, which the stage can
        // open by a rounding, and no further tile; an edge off it by more than a rounding
        // keeps none.
        EdgeCase{"TileStartingWhereTheTimeExtentEnds", on_boundaries, false, 108, 1000, 0, 0, ""},
        EdgeCase{"TileAfterThat", on_boundaries, false, 109, 1000, 0, 0, "time index 109 outside 99..108"},
        EdgeCase{"TileEndingWhereTheFrequencyExtentStarts", on_boundaries, false, 100, 999, 0, 0, ""},
        EdgeCase{"TileBeforeThat", on_boundaries, false, 100, 998, 0, 0, "frequency index 998 outside 999..1004"},
        EdgeCase{"IqTileStartingWhereTheChannelEnds", on_boundaries, true, 0, 3, 0, 0, ""},
        EdgeCase{"IqTileAfterThat", on_boundaries, true, 0, 4, 0, 0, "frequency index 4 outside 0..3"},
        EdgeCase{"TimeEndJustBeforeABoundary", just_before_a_boundary, false, 108, 1000, 0, 0,
                 "time index 108 outside 99..107"},
        EdgeCase{"TimeEndJustAfterABoundary", just_after_a_boundary, false, 108, 1000, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TileIndexLimitsRecordTest, AGridThatPlacesNoTileRefusesEveryRecord) {
    TMCMetadata record = edge_record();
    record.gridSec = 0.0;
    const auto bytes = one_record(TelMetadatum(100, 1000, 0, 0, 0, 1, 0, Bytes32{}));
    try {
        check_collection_tmm(bytes, record, "x.tmm");
        ADD_FAILURE() << "kept";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "x.tmm: the record at byte 0 (ti(100) fi(1000) tz(0) fz(0)) has time index 100, but the time extent "
                  "100.25..108.5 s on a grid of 0 s places no tile");
    }
    EXPECT_NO_THROW(check_collection_tmm({}, record, "x.tmm")) << "an empty index holds nothing to place";
}

}  // namespace
}  // namespace telmora
