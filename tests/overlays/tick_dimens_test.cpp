/*
 * Exercises the measuring and drawing of tick labels with a real font, and the refusal of paths
 * that cannot supply one. Both tests build their object through one helper, so only the path and
 * font height differ between them. The drawing test is skipped on a machine without the font,
 * while the refusal test needs no font installed.
 */
#include "client/overlays/tick_dimens.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

const std::string kFont = "/usr/share/fonts/truetype/croscore/Cousine-Regular.ttf";

std::shared_ptr<TickDimens> make(const std::string& path, int font_height = 13) {
    return std::make_shared<TickDimens>(path, cv::Scalar(255, 255, 255, 255), font_height, 10, 2, 5, 1, 5, -1, 8);
}

TEST(TickDimens, RefusesFontPathsThatNameNoFile) {
    test::register_test_loggers();
    test::TempDir temp;
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "axisFontPath must not be empty!"},
        {(temp / "missing.ttf").string(), "axisFontPath must exist!"},
        {(temp / "no" / "folder.ttf").string(), "axisFontPath must exist!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            make(c.path);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // A file that is no font is refused by the renderer.
    test::write_file_text(temp / "not_a_font.ttf", "plain text");
    EXPECT_THROW(make((temp / "not_a_font.ttf").string()), std::exception);
}

TEST(TickDimens, MeasuresAndDrawsLabels) {
    test::register_test_loggers();
    if (!std::filesystem::exists(kFont)) GTEST_SKIP() << "font " << kFont << " missing";
    const auto dims = make(kFont, 13);
    // Starting from zero makes even "." need a positive width. The comparison is strict, so a
    // label added to the list must be wider than the one before it.
    int previous_width = 0;
    for (const std::string text : {".", "5", "00", "1400.25", "22:13:20.150"}) {
        SCOPED_TRACE(text);
        const cv::Size size = dims->text_size(text);
        EXPECT_GE(size.height, 13) << "never below the font height";
        EXPECT_GT(size.width, previous_width) << "longer labels are wider";
        previous_width = size.width;
    }

    for (int type : {CV_8UC3, CV_8UC4}) {
        SCOPED_TRACE(type == CV_8UC3 ? "three channels" : "four channels");
        cv::Mat image = cv::Mat::zeros(40, 120, type);
        dims->put_text(image, "1400.2", cv::Point(5, 30));
        std::vector<cv::Mat> channels;
        cv::split(image, channels);
        // White glyphs above the baseline only, opaque where drawn.
        EXPECT_GT(cv::countNonZero(channels[0].rowRange(0, 31)), 20);
        // The baseline is at y = 30 and the end of a rowRange is exclusive, so the check above
        // covers rows 0 to 30 and this one rows 32 to 39. Row 31 is left unchecked.
        EXPECT_EQ(cv::countNonZero(channels[0].rowRange(32, 40)), 0);
        // The image starts all zero, so alpha is non-zero only where drawing set it, and equal
        // counts tie it to the glyph pixels.
        if (type == CV_8UC4) EXPECT_EQ(cv::countNonZero(channels[3]), cv::countNonZero(channels[0]));
    }
}

}  // namespace
}  // namespace telmora
