// The portal as the user sees it: portal_harness in a real window under Xvfb over a
// grid collection made by make_test_collection, checked on its screenshots and output.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/harness_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_session.h"

namespace {

namespace fs = std::filesystem;

using telmora::test::run_command;
using telmora::test::ToolRun;

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    cv::Point at(double fx, double fy) const {
        return {x + static_cast<int>(fx * width), y + static_cast<int>(fy * height)};
    }
};

// "NAME=X,Y,W,H" from the harness's layout line.
Rect rect_named(const std::string& output, const std::string& name) {
    std::smatch match;
    const std::regex pattern(name + "=(\\d+),(\\d+),(\\d+),(\\d+)");
    if (!std::regex_search(output, match, pattern)) return {};
    return {std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4])};
}

int brightness(const cv::Mat& bgr, cv::Point p) {
    const cv::Vec3b pixel = bgr.at<cv::Vec3b>(p);
    return pixel[0] + pixel[1] + pixel[2];
}

// The median brightness of the 9 x 9 pixels about p: a cell's own level, whatever thin
// label or title stroke crosses the point.
int cell_brightness(const cv::Mat& bgr, cv::Point p) {
    std::vector<int> levels;
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) levels.push_back(brightness(bgr, p + cv::Point(dx, dy)));
    }
    std::nth_element(levels.begin(), levels.begin() + 40, levels.end());
    return levels[40];
}

class PortalViewsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path tools = TELMORA_TEST_TOOLS_DIR;
        harness_ = tools / "portal_harness";
        if (!telmora::test::program_on_path("Xvfb") || !fs::exists(harness_)) return;
        grid_ = std::make_unique<telmora::test::TempDir>();
        const ToolRun made = run_command(fmt::format("'{}' --out '{}'", (tools / "make_test_collection").string(),
                                         (grid_->path() / "g").string()));
        ASSERT_EQ(made.status, 0) << made.output;
    }
    static void TearDownTestSuite() { grid_.reset(); }

    void SetUp() override {
        if (!grid_) GTEST_SKIP() << "Xvfb or portal_harness is missing";
        fs::permissions(share_.path(), fs::perms::owner_all);
    }

    ToolRun harness(const std::string& arguments) const {
        return telmora::test::run_portal_harness(share_.path(), grid_->path() / "g", arguments).value_or(ToolRun{});
    }

    fs::path screenshot() const { return share_.path() / "shot.png"; }

    static inline fs::path harness_;
    static inline std::unique_ptr<telmora::test::TempDir> grid_;
    telmora::test::TempDir share_;
};

TEST_F(PortalViewsTest, GridRisesCellByCellStackedOrSideBySide) {
    struct Case {
        int direction;
        const char* layout;
    };
    for (const Case c : {Case{0, "stacked"}, Case{1, "side_by_side"}}) {
        SCOPED_TRACE(c.layout);
        const ToolRun shown = harness(fmt::format("--after-frames 5 --time-direction {} --screenshot '{}'", c.direction,
                                              screenshot().string()));
        ASSERT_EQ(shown.status, 0) << shown.output;
        EXPECT_NE(shown.output.find(std::string("layout=") + c.layout + " "), std::string::npos) << shown.output;
        const Rect spec = rect_named(shown.output, "spec");
        const Rect psd = rect_named(shown.output, "psd");
        const Rect content = rect_named(shown.output, "content");
        ASSERT_GT(spec.width, 100);
        ASSERT_GT(psd.width, 100);
        // Both views lie whole in the window: nothing of them, their axes' labels included, is cut off.
        for (const Rect& view : {spec, psd}) {
            EXPECT_LE(view.x + view.width, content.x + content.width) << shown.output;
            EXPECT_LE(view.y + view.height, content.y + content.height) << shown.output;
        }
        if (c.direction == 0) {
            EXPECT_GE(psd.y, spec.y + spec.height - 1);
        } else {
            EXPECT_GE(psd.x, spec.x + spec.width - 1);
            EXPECT_EQ(psd.height, spec.height);
        }

        const cv::Mat image = cv::imread(screenshot().string());
        ASSERT_EQ(image.size(), cv::Size(1280, 800));
        // Cell (a, c) holds (4a + c) * 5 dB: time down (vertical) or right (horizontal).
        int previous = -1;
        for (int a = 0; a < 4; ++a) {
            for (int col = 0; col < 4; ++col) {
                // Off the diagonal line every tile carries, and clear of the axis labels along
                // the left edge.
                const double along_time = (a + 0.5) / 4.0;
                const double along_freq = (col + 0.75) / 4.0;
                const cv::Point p =
                    c.direction == 0 ? spec.at(along_freq, along_time) : spec.at(along_time, along_freq);
                const int level = cell_brightness(image, p);
                EXPECT_GT(level, previous) << "cell " << a << "," << col;
                previous = level;
            }
        }
    }
}

TEST_F(PortalViewsTest, MarkerPluginIsDrawnOverBothViews) {
    const fs::path folder = share_.path() / "plugins" / "explorer" / "overlay";
    fs::create_directories(folder);
    for (fs::path p = folder; p != share_.path(); p = p.parent_path()) fs::permissions(p, fs::perms::owner_all);
    const fs::path library = "libtelmora_plugin_explorer_overlay_marker_rel.so";
    fs::copy_file(fs::path(TELMORA_TEST_PLUGINS_DIR) / library, folder / library);

    const ToolRun shown = harness(fmt::format("--after-frames 3 --screenshot '{}'", screenshot().string()));
    ASSERT_EQ(shown.status, 0) << shown.output;
    const cv::Mat image = cv::imread(screenshot().string());
    const cv::Vec3b marker(240, 10, 250);  // (250, 10, 240) as blue, green, red
    for (const char* view : {"spec", "psd"}) {
        const Rect r = rect_named(shown.output, view);
        EXPECT_EQ(image.at<cv::Vec3b>(r.at(0.5, 0.5)), marker) << view;
        EXPECT_EQ(image.at<cv::Vec3b>(r.at(0.4, 0.6)), marker) << view;
        EXPECT_NE(image.at<cv::Vec3b>(r.at(0.1, 0.1)), marker) << view;
        EXPECT_NE(image.at<cv::Vec3b>(r.at(0.9, 0.9)), marker) << view;
    }
}

TEST_F(PortalViewsTest, PressStaysWithItsViewUntilReleased) {
    const fs::path script = share_.path() / "script";
    std::ofstream(script) << "2 press spec:0.5,0.5\n"
                             "3 move psd:0.5,0.5\n"
                             "4 release psd:0.5,0.5\n"
                             "5 press psd:0.3,0.3\n"
                             "6 move spec:0.5,0.5\n"
                             "7 release spec:0.5,0.5\n";
    const ToolRun shown = harness(fmt::format("--after-frames 7 --trace-mouse --script '{}'", script.string()));
    ASSERT_EQ(shown.status, 0) << shown.output;
    for (const char* line : {"mouse frame=1 owner=none pressed=0 released=0",
                             "mouse frame=2 owner=spec pressed=1 released=0",
                             "mouse frame=3 owner=spec pressed=1 released=0",
                             "mouse frame=4 owner=none pressed=0 released=1",
                             "mouse frame=5 owner=psd pressed=1 released=0",
                             "mouse frame=6 owner=psd pressed=1 released=0",
                             "mouse frame=7 owner=none pressed=0 released=1"}) {
        EXPECT_NE(shown.output.find(line), std::string::npos) << line << "\n" << shown.output;
    }
    EXPECT_NE(shown.output.find("frames=7 "), std::string::npos);
}

// Export view writes what the window draws: the spectrogram with its axes, its colour bar on
// the right and the PSD below; under a colour range far below the grid's brightest cells the
// PSD keeps a range of its own, so the strongest cell's peak stands inside it.
TEST_F(PortalViewsTest, ExportViewWritesTheDrawnViewsAndThePsdPeakStandsInside) {
    const fs::path exported = share_.path() / "exported.png";
    const fs::path dumped = share_.path() / "dump";
    // The grid's cells reach about 90 dB; colours over 0 to 40 dB.
    const ToolRun shown = harness(fmt::format(
        "--after-frames 4 --bounds 1700000000,1700000004,1400000000,1404000000,0,40 --export-view '{}' "
        "--dump-views '{}'",
        exported.string(), dumped.string()));
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_NE(shown.output.find("export_view " + exported.string()), std::string::npos) << shown.output;
    const cv::Mat picture = cv::imread(exported.string());
    const cv::Mat spec = cv::imread(dumped.string() + "_spec.png");
    const cv::Mat psd = cv::imread(dumped.string() + "_psd.png");
    ASSERT_FALSE(picture.empty());
    ASSERT_FALSE(spec.empty());
    ASSERT_FALSE(psd.empty());
    const Rect spec_on_screen = rect_named(shown.output, "spec");
    EXPECT_EQ(spec.cols, spec_on_screen.width);
    EXPECT_GT(picture.cols, spec.cols) << "the colour bar stands right of the spectrogram";
    EXPECT_EQ(picture.rows, spec.rows + psd.rows);
    EXPECT_EQ(cv::norm(picture(cv::Rect(0, 0, spec.cols, spec.rows)), spec, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(picture(cv::Rect(0, spec.rows, psd.cols, psd.rows)), psd, cv::NORM_INF), 0.0);

    // The brightest cells lie at the highest frequencies: their PSD band's top stays below
    // the view's top edge, with black above it.
    const int column = psd.cols * 9 / 10;
    int top = 0;
    while (top < psd.rows && brightness(psd, {column, top}) == 0) ++top;
    EXPECT_GT(top, 2) << "the peak is not cut flat at the top";
    EXPECT_LT(top, psd.rows / 4) << "and stands near it";
}

TEST_F(PortalViewsTest, FolderWithoutCollectionFails) {
    const ToolRun shown =
        telmora::test::run_portal_harness(share_.path(), share_.path(), "--after-frames 1").value_or(ToolRun{});
    EXPECT_EQ(shown.status, 1);
    EXPECT_NE(shown.output.find("error: "), std::string::npos) << shown.output;
}

}  // namespace
