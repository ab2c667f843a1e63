#include "client/portal/raw_data_memory.h"

#include <gtest/gtest.h>

#include <vector>

namespace telmora {
namespace {

constexpr double kGB = 1073741824.0;

TEST(RawDataMemoryTest, EstimateFollowsTheSamplesTheTilesHold) {
    struct Case {
        const char* name;
        RawDataMemory run;
        double below_gb;  // the estimate stays under this
        double above_gb;  // and over this
    };
    // Audible range 20-10000 Hz. A box of 9 MHz x 7 ms over a tone collection of 3 MHz
    // channels touches up to 4 channels x 2 x 2 tiles of 1024 x 1024 samples (256 MiB of
    // samples) and plays for 6.3 s; a box over a long recording touches thousands of tiles.
    const std::vector<Case> cases = {
        {"small box", {16, 1024, 1024, 0.007 * 9.0e6 / 9980.0, 9980.0}, 2.0, 0.25},
        {"huge region", {4000, 1024, 1024, 59.0, 9980.0}, 1.0e9, 200.0},
        {"one small tile", {1, 8, 8, 0.001, 9980.0}, 1.0e-3, 0.0},
        {"no tile", {0, 1024, 1024, 3.0, 9980.0}, 1.0e-12, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double required = raw_data_memory_gb(c.run);
        EXPECT_LT(required, c.below_gb);
        EXPECT_GT(required, c.above_gb);
        // Never below the samples the tiles hold, never above the tile-factor estimate.
        const double samples_gb =
            static_cast<double>(c.run.tiles) * static_cast<double>(c.run.tile_width * c.run.tile_height) * 16.0 / kGB;
        EXPECT_GE(required, samples_gb);
        EXPECT_LE(required, tile_factor_memory_gb(c.run));
    }
    // The tile-factor estimate alone refuses the small box with 20 GB free.
    EXPECT_GT(tile_factor_memory_gb(cases[0].run), 20.0 * 1e9 / kGB);
}

}  // namespace
}  // namespace telmora
