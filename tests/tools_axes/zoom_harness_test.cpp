// The zoom-in tool in a real window: the bounds shown after the release are the ones the
// drag rectangle covered.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/harness_run.h"
#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

TEST(ZoomHarness, ReleaseShowsTheDraggedRegion) {
    test::TempDir share;
    test::TempDir data;
    const auto made = test::make_grid_collection(data.path());
    if (!made) GTEST_SKIP() << "make_test_collection is missing";
    ASSERT_EQ(made->status, 0) << made->output;
    const auto script = share.path() / "drag.txt";
    std::ofstream(script) << "10 press spec:0.2,0.25\n11 move spec:0.6,0.7\n12 move spec:0.6,0.7\n"
                             "13 release spec:0.6,0.7\n";
    const auto shown = test::run_portal_harness(
        share.path(), data.path(), "--after-frames 50 --tool com.telmora.zoom_in --script '" + script.string() + "'");
    if (!shown) GTEST_SKIP() << "Xvfb or portal_harness is missing";
    ASSERT_EQ(shown->status, 0) << shown->output;
    const auto view = test::printed_numbers(shown->output, "view_bounds");
    const auto dragged = test::printed_numbers(shown->output, "drag_rect_to_bounds");
    const auto after = test::printed_numbers(shown->output, "bounds_after_release");
    ASSERT_TRUE(view && dragged && after) << shown->output;
    ASSERT_EQ(dragged->size(), 6u);
    ASSERT_EQ(after->size(), 6u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ((*after)[i], (*dragged)[i]) << "value " << i;
    // A quarter of the way in and ending before the far edge: a real zoom.
    EXPECT_GT((*after)[0], (*view)[0]);
    EXPECT_LT((*after)[1], (*view)[1]);
    EXPECT_GT((*after)[2], (*view)[2]);
    EXPECT_LT((*after)[3], (*view)[3]);
}

}  // namespace
}  // namespace telmora
