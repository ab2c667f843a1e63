/*
 * Checks how a portal view becomes a PNG on disk: a file name is built from the object's name and
 * a time, a free path is found for it, three pictures are joined into one, and the result is
 * written. Each function is tested on its own with small made-up inputs. The pictures go in as
 * four-channel RGBA and come out as three-channel BGR, the channel order OpenCV uses for image
 * files. Tests that touch the disk each work in their own temporary folder.
 */
#include "client/portal/view_export.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

TEST(ExportFileName, KeepsTheObjectsNameInsideTheFolder) {
    // Local time is UTC here, so the stamp is known.
    setenv("TZ", "UTC", 1);
    // The C library may keep using the old zone until tzset() rereads TZ.
    tzset();
    const std::time_t noon = 1677326400;  // 2023-02-25 12:00:00
    const struct {
        const char* object;
        const char* name;
    } cases[] = {
        {"M31", "M31_20230225_120000.png"},
        {"HIP 1234", "HIP_1234_20230225_120000.png"},
        {"../../etc/passwd", ".._.._etc_passwd_20230225_120000.png"},
        {"..", "view_20230225_120000.png"},
        {"", "view_20230225_120000.png"},
        {"Kepler-186f.b", "Kepler-186f.b_20230225_120000.png"},
        {"caf\xc3\xa9", "caf___20230225_120000.png"},
    };
    // Each byte of the two-byte é becomes an underscore, and the separator before the stamp adds
    // the third.
    for (const auto& c : cases) {
        const std::string name = export_file_name(c.object, noon);
        EXPECT_EQ(name, c.name) << c.object;
        EXPECT_EQ(fs::path(name).filename().string(), name) << "one file name, no folders";
    }
}

TEST(UnusedPath, NeverNamesAFileThatIsThere) {
    test::TempDir dir;
    EXPECT_EQ(unused_path(dir.path(), "a.png"), dir.path() / "a.png");
    std::ofstream(dir.path() / "a.png") << "x";
    EXPECT_EQ(unused_path(dir.path(), "a.png"), dir.path() / "a-2.png");
    std::ofstream(dir.path() / "a-2.png") << "x";
    EXPECT_EQ(unused_path(dir.path(), "a.png"), dir.path() / "a-3.png");
}

cv::Mat filled(cv::Size size, cv::Scalar rgba) { return cv::Mat(size, CV_8UC4, rgba); }

TEST(ComposeViewPicture, LaysThePicturesOutAsThePortalShowsThem) {
    const cv::Mat spec = filled({40, 20}, {255, 0, 0, 255});  // red
    const cv::Mat bar = filled({8, 20}, {0, 255, 0, 255});    // green
    const cv::Mat psd = filled({40, 30}, {0, 0, 255, 255});   // blue
    const struct {
        const char* name;
        bool stacked;
        cv::Size size;
        cv::Point spec_at, bar_at, psd_at;
    } cases[] = {
        {"stacked", true, {48, 50}, {5, 5}, {44, 5}, {5, 25}},
        {"side by side", false, {88, 30}, {5, 5}, {44, 5}, {60, 25}},
    };
    // Stacked: 40 + 8 wide, 20 + 30 high, with psd from row 20. Side by side: 40 + 8 + 40 wide and
    // as high as the taller picture, 30, with psd from column 48.
    for (const auto& c : cases) {
        const cv::Mat picture = compose_view_picture(spec, bar, psd, c.stacked);
        ASSERT_EQ(picture.type(), CV_8UC3) << c.name;
        EXPECT_EQ(picture.size(), c.size) << c.name;
        EXPECT_EQ(picture.at<cv::Vec3b>(c.spec_at), cv::Vec3b(0, 0, 255)) << c.name << ": red, in BGR";
        EXPECT_EQ(picture.at<cv::Vec3b>(c.bar_at), cv::Vec3b(0, 255, 0)) << c.name;
        EXPECT_EQ(picture.at<cv::Vec3b>(c.psd_at), cv::Vec3b(255, 0, 0)) << c.name;
    }
    // Where nothing stands: black.
    EXPECT_EQ(compose_view_picture(spec, bar, psd, true).at<cv::Vec3b>(45, 45), cv::Vec3b(0, 0, 0));
    // Here at() takes row, then column, unlike the points above: row 25 is below the 20 rows of
    // spec, and column 10 is left of psd.
    EXPECT_EQ(compose_view_picture(spec, bar, psd, false).at<cv::Vec3b>(25, 10), cv::Vec3b(0, 0, 0));
}

TEST(WritePng, WritesThePictureWholeOrSaysWhy) {
    test::TempDir dir;
    const cv::Mat picture(12, 16, CV_8UC3, cv::Scalar(10, 20, 30));
    const fs::path file = dir.path() / "view.png";
    EXPECT_EQ(write_png(file, picture), "");
    const cv::Mat read = cv::imread(file.string());
    // Sizes must match first, since cv::norm throws on unequal ones.
    ASSERT_EQ(read.size(), picture.size());
    EXPECT_EQ(cv::norm(read, picture, cv::NORM_INF), 0.0);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    const std::string missing = write_png(dir.path() / "no" / "view.png", picture);
    EXPECT_NE(missing.find("cannot be written"), std::string::npos) << missing;
    EXPECT_EQ(write_png(file, cv::Mat()), "there is no picture to write");
}

}  // namespace
}  // namespace telmora
