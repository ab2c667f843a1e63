// Tags as the user makes them in a real window: a drag with the manual tag tool accepted
// and saved, the picture shared, and the saved tag drawn in its label colour next time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <opencv2/imgcodecs.hpp>

#include "tests/support/harness_run.h"
#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

// The fraction of set pixels, from 0 to 1. The cast comes before the division, which would
// otherwise drop the fraction. An empty mask would give 0/0, so the image is checked before this
// is used.
double share_of(const cv::Mat& mask) { return static_cast<double>(cv::countNonZero(mask)) / mask.total(); }

TEST(TagHarness, ManualTagIsSavedSharedAndDrawnNextTime) {
    // Both directories outlive the two runs, so the second run finds the tag and settings left
    // there.
    test::TempDir share;
    test::TempDir data;
    const auto made = test::make_grid_collection(data.path());
    // A null result means the tool could not be run and skips the test, while a tool that ran and
    // failed is an error.
    if (!made) GTEST_SKIP() << "make_test_collection is missing";
    ASSERT_EQ(made->status, 0) << made->output;
    const auto script = share.path() / "drag.txt";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the harness starts.
    std::ofstream(script) << "10 press spec:0.2,0.25\n11 move spec:0.6,0.7\n12 move spec:0.6,0.7\n"
                             "13 release spec:0.6,0.7\n";
    const auto first = test::run_portal_harness(
        share.path(), data.path(),
        "--after-frames 40 --tool com.telmora.manual_tag --accept --script '" + script.string() + "'");
    if (!first) GTEST_SKIP() << "Xvfb or portal_harness is missing";
    ASSERT_EQ(first->status, 0) << first->output;
    std::smatch saved;
    ASSERT_TRUE(std::regex_search(first->output, saved, std::regex("tag_saved uuid=([0-9a-f-]{36})")))
        << first->output;
    // Copies the match out, since saved only points into the text of first->output.
    const std::string uuid = saved[1];
    EXPECT_NE(first->output.find("tags_listed 0"), std::string::npos);

    // The tag file in the collection's folder, the picture in the share directory.
    bool tag_file = false;
    // Looks in every folder under public, so the test need not know the collection's folder name.
    // A folder without the file simply gives false.
    for (const auto& entry : fs::directory_iterator(data.path() / "public")) {
        tag_file = tag_file || fs::is_regular_file(entry.path() / (uuid + ".tmt"));
    }
    EXPECT_TRUE(tag_file);
    const auto size = test::printed_numbers(first->output, "view_size");
    ASSERT_TRUE(size && size->size() == 2u);
    const cv::Mat picture = cv::imread((share.path() / "shareable_tags" / (uuid + ".png")).string());
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(picture.cols, static_cast<int>((*size)[0]));
    // The picture is as wide as the view and twice as high: a view of 400 by 300 would give 400 by
    // 600.
    EXPECT_EQ(picture.rows, 2 * static_cast<int>((*size)[1]));

    // Second run: the tag is listed and drawn in the colour of its label's settings.
    const fs::path config = share.path() / "plugins" / "explorer" / "overlay" / "config";
    // The settings have to be in place before the second run starts, as the first run had none for
    // the box colour.
    fs::create_directories(config);
    std::ofstream(config / "com.telmora.tag_bbox.yaml")
        << "linewidth: 3\ncolors:\n  - {id: 0, red: 1.0, green: 0.2, blue: 0.6}\n";
    const auto views = share.path() / "views";
    const auto second = test::run_portal_harness(share.path(), data.path(),
                                                 "--after-frames 40 --dump-views '" + views.string() + "'");
    // The first run already showed that the harness is available, so a null result now is a
    // failure, not a skip. No tool or script is passed, so a drawn box can only come from the
    // saved tag.
    ASSERT_TRUE(second);
    ASSERT_EQ(second->status, 0) << second->output;
    EXPECT_NE(second->output.find("tags_listed 1"), std::string::npos) << second->output;
    EXPECT_NE(second->output.find("tag_boxes_drawn 1"), std::string::npos) << second->output;
    const cv::Mat spec = cv::imread(views.string() + "_spec.png");
    ASSERT_FALSE(spec.empty());
    ASSERT_FALSE(cv::imread(views.string() + "_psd.png").empty());
    cv::Mat white;
    cv::inRange(spec, cv::Scalar(250, 250, 250), cv::Scalar(255, 255, 255), white);
    // Looks only at the bottom 30 rows, and next at the left 60 columns, so white pixels elsewhere
    // cannot stand in for axis labels.
    EXPECT_GT(share_of(white(cv::Rect(0, spec.rows - 30, spec.cols, 30))), 0.005) << "labels along the bottom";
    EXPECT_GT(share_of(white(cv::Rect(0, 0, 60, spec.rows))), 0.005) << "labels along the left";
    cv::Mat box;  // (255, 51, 153) in blue-green-red order
    // imread gives blue, green, red: 0.6, 0.2 and 1.0 of 255 are 153, 51 and 255. The range allows
    // three either side, up to 255.
    cv::inRange(spec, cv::Scalar(150, 48, 252), cv::Scalar(156, 54, 255), box);
    // The drag ran from 0.2 to 0.6 across, so the top and bottom edges alone cover 0.8 of the
    // width, even at one pixel thick.
    EXPECT_GT(cv::countNonZero(box), spec.cols / 2) << "the box edges in the label's colour";
}

TEST(TagHarness, DegenerateApplicationBoundsAreShown) {
    test::TempDir share;
    test::TempDir data;
    const auto made = test::make_grid_collection(data.path());
    if (!made) GTEST_SKIP() << "make_test_collection is missing";
    ASSERT_EQ(made->status, 0) << made->output;
    // Time starts and ends at 1700000001 and power at 30, while the frequency range is a normal
    // one.
    const auto shown = test::run_portal_harness(
        share.path(), data.path(),
        "--after-frames 10 --size 360x300 --bounds 1700000001,1700000001,1401000000,1402000000,30,30");
    if (!shown) GTEST_SKIP() << "Xvfb or portal_harness is missing";
    EXPECT_EQ(shown->status, 0) << shown->output;
    const auto view = test::printed_numbers(shown->output, "view_bounds");
    // Confirms six numbers before indexing: positions 0 and 1 are the time range, 4 and 5 the
    // power range.
    ASSERT_TRUE(view && view->size() == 6u) << shown->output;
    EXPECT_LT((*view)[0], (*view)[1]) << "an empty time range is widened";
    EXPECT_LT((*view)[4], (*view)[5]) << "an empty power range is widened";
}

}  // namespace
}  // namespace telmora
