// The edges of the tiles a collection record can place, as the checked index loaders
// judge single records: the last index inside each span is kept, the next one refused.

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/storage/metadata_bytes.h"

namespace telmora {
namespace {

// Tiles of 1 s and 1 Hz over 100-108 s and 1000-1004 Hz, zooms up to (2, 1): level-0
// spans 99-109 and 999-1005 with their slack, 24-27 in time at zoom 2, 499-502 in
// frequency at zoom 1. One front-end setting of two channels, 3 Hz and 1 Hz wide.
TMCMetadata edge_record() {
    TMCMetadata record({}, true, false, false, 0, 1024, 0, TileSize{16, 16}, 1.0, 1.0);
    record.bounds = Bounds{Range{100.0, 108.0}, Range{1000.0, 1004.0}, Range{0.0, 1.0}};
    record.maxTimeZoom = 2;
    record.maxFreqZoom = 1;
    record.frontEndSettings = {
        FrontEndSetting{record.bounds.time, record.bounds.freq, {Range{1000.0, 1003.0}, Range{1003.0, 1004.0}}}};
    return record;
}

template <typename Entry>
std::vector<std::uint8_t> one_record(const Entry& entry) {
    MetadatumRecord record{};
    entry.serialize(record);
    return {record.begin(), record.end()};
}

struct EdgeCase {
    const char* name;
    bool iq;
    std::int64_t ti, fi, third, fourth;
    const char* refusal;  // empty: the record is kept
    friend void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }
};

class TileIndexLimitsTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(TileIndexLimitsTest, KeepsTheLastTileOfEachSpanAndRefusesTheNext) {
    const auto& c = GetParam();
    const TMCMetadata record = edge_record();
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
    ::testing::Values(EdgeCase{"FirstTimeTile", false, 99, 1000, 0, 0, ""},
                      EdgeCase{"BeforeTheFirstTimeTile", false, 98, 1000, 0, 0, "time index 98 outside 99..109"},
                      EdgeCase{"LastTimeTile", false, 109, 1000, 0, 0, ""},
                      EdgeCase{"AfterTheLastTimeTile", false, 110, 1000, 0, 0, "time index 110 outside 99..109"},
                      EdgeCase{"LastFrequencyTile", false, 100, 1005, 0, 0, ""},
                      EdgeCase{"AfterTheLastFrequencyTile", false, 100, 1006, 0, 0, "frequency index 1006 outside 999..1005"},
                      EdgeCase{"LastTimeTileTwoZoomsUp", false, 27, 1000, 2, 0, ""},
                      EdgeCase{"AfterItTwoZoomsUp", false, 28, 1000, 2, 0, "time index 28 outside 24..27"},
                      EdgeCase{"FirstFrequencyTileOneZoomUp", false, 100, 499, 0, 1, ""},
                      EdgeCase{"BeforeItOneZoomUp", false, 100, 498, 0, 1, "frequency index 498 outside 499..502"},
                      EdgeCase{"TopZoom", false, 25, 500, 2, 1, ""},
                      EdgeCase{"TimeZoomAboveTheTop", false, 12, 500, 3, 1, "time zoom 3 outside 0..2"},
                      EdgeCase{"NegativeFrequencyZoom", false, 100, 1000, 0, -1, "frequency zoom -1 outside 0..1"},
                      EdgeCase{"IqLastTimeTile", true, 9, 0, 0, 0, ""},
                      EdgeCase{"IqAfterTheLastTimeTile", true, 10, 0, 0, 0, "time index 10 outside 0..9"},
                      EdgeCase{"IqLastFrequencyTileOfTheWideChannel", true, 0, 4, 0, 0, ""},
                      EdgeCase{"IqThatTileInTheNarrowChannel", true, 0, 4, 0, 1, "frequency index 4 outside 0..2"},
                      EdgeCase{"IqChannelAfterTheLast", true, 0, 0, 0, 2, "channel 2 outside 0..1 of front-end setting 0"}),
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
                  "100..108 s on a grid of 0 s places no tile");
    }
    EXPECT_NO_THROW(check_collection_tmm({}, record, "x.tmm")) << "an empty index holds nothing to place";
}

}  // namespace
}  // namespace telmora
