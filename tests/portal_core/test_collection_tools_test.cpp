// The grid-collection maker and the assembler tool together: a collection made on disk,
// read back through the local backend, assembled and drawn.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/storage/collection_details.h"
#include "tests/support/finalized_collection.h"
#include "tests/support/index_damage.h"
#include "tests/support/spectrogram_collection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

using ToolRun = test::ShellResult;

ToolRun run_tool(const std::string& tool, const std::string& arguments) {
    return test::run_shell(fmt::format("'{}/{}' {}", TELMORA_TEST_TOOLS_DIR, tool, arguments));
}

// The numbers of every "has_data=... zoom=TZ,FZ" line, in order.
struct ViewLine {
    int has_data = -1;
    int used = -1;
    int missing = -1;
    int time_zoom = -1;
    int freq_zoom = -1;
};

std::vector<ViewLine> view_lines(const std::string& output) {
    static const std::regex line(R"(has_data=(\d) tiles_used=(\d+) tiles_missing=(\d+) zoom=(\d+),(\d+))");
    std::vector<ViewLine> lines;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        lines.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])});
    }
    return lines;
}

cv::Mat read_db(const fs::path& path, cv::Size size) {
    cv::Mat db(size, CV_32FC1);
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(db.data), static_cast<std::streamsize>(db.total() * sizeof(float)));
    return file.gcount() == static_cast<std::streamsize>(db.total() * sizeof(float)) ? db : cv::Mat();
}

class TestCollectionToolsTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"make_test_collection", "tm_assemble"}) {
            if (!fs::exists(fs::path(TELMORA_TEST_TOOLS_DIR) / tool)) GTEST_SKIP() << tool << " is not built";
        }
    }
    std::string dir(const std::string& name) const { return (work_.path() / name).string(); }

    test::TempDir work_;
};

// 4 x 4 tiles of 64 pixels on a 256 x 256 display: one display pixel per tile pixel,
// time down the rows, frequency along the columns.
TEST_F(TestCollectionToolsTest, TheWholeGridIsDrawnAndItsCellsRise) {
    const ToolRun made = run_tool("make_test_collection", fmt::format("--out '{}' --grid 4x4 --tile 64", dir("g")));
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_NE(made.output.find("power=0:85"), std::string::npos) << made.output;

    const ToolRun drawn = run_tool("tm_assemble", fmt::format("--collection '{}' --view whole --size 256x256 --out '{}' "
                                                              "--dump-db '{}'",
                                                              dir("g"), dir("a.png"), dir("a.db")));
    ASSERT_EQ(drawn.status, 0) << drawn.output;
    const auto lines = view_lines(drawn.output);
    ASSERT_EQ(lines.size(), 1u) << drawn.output;
    EXPECT_EQ(lines[0].has_data, 1);
    EXPECT_EQ(lines[0].used, 16);
    EXPECT_EQ(lines[0].missing, 0);

    const cv::Mat db = read_db(dir("a.db"), {256, 256});
    ASSERT_FALSE(db.empty());
    const double step = 85.0 / 255.0;  // one stored level
    double previous = -1.0;
    for (int a = 0; a < 4; ++a) {
        for (int c = 0; c < 4; ++c) {
            const float cell = db.at<float>(a * 64 + 40, c * 64 + 10);
            EXPECT_NEAR(cell, test::spectrogram_collection_db(4, a, c, 40, 10), step) << a << "," << c;
            EXPECT_GT(cell, previous) << a << "," << c;
            previous = cell;
            EXPECT_NEAR(db.at<float>(a * 64 + 20, c * 64 + 20), cell + 10.0, step) << "diagonal of " << a << "," << c;
        }
    }
    const cv::Mat picture = cv::imread(dir("a.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(picture.type(), CV_8UC4);
    ASSERT_EQ(picture.size(), cv::Size(256, 256));
    std::vector<cv::Mat> channels;
    cv::split(picture, channels);
    EXPECT_EQ(cv::countNonZero(channels[3] == 255), 256 * 256);
}

TEST_F(TestCollectionToolsTest, UnusableTilesAreCountedAndLeftTransparent) {
    const ToolRun made =
        run_tool("make_test_collection", fmt::format("--out '{}' --grid 4x4 --tile 64 --noise --drop 1:2,3:0", dir("g")));
    ASSERT_EQ(made.status, 0) << made.output;
    const ToolRun drawn = run_tool("tm_assemble", fmt::format("--collection '{}' --size 256x256 --out '{}'", dir("g"),
                                                              dir("a.png")));
    ASSERT_EQ(drawn.status, 0) << drawn.output;
    const auto lines = view_lines(drawn.output);
    ASSERT_EQ(lines.size(), 1u) << drawn.output;
    EXPECT_EQ(lines[0].has_data, 1);
    EXPECT_EQ(lines[0].used, 14);
    EXPECT_EQ(lines[0].missing, 2);

    const cv::Mat picture = cv::imread(dir("a.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(picture.type(), CV_8UC4);
    auto alpha = [&](int a, int c) { return picture.at<cv::Vec4b>(a * 64 + 32, c * 64 + 32)[3]; };
    EXPECT_EQ(alpha(1, 2), 0);
    EXPECT_EQ(alpha(3, 0), 0);
    EXPECT_EQ(alpha(1, 1), 255);
    EXPECT_EQ(alpha(3, 3), 255);
}

// 16 x 16 tiles of 16 pixels: the whole grid on 64 pixels needs level 2, a quarter of it
// level 0. Each view is assembled in turn on one assembler.
TEST_F(TestCollectionToolsTest, ViewsInTurnPickTheirOwnLevels) {
    const ToolRun made =
        run_tool("make_test_collection", fmt::format("--out '{}' --grid 16x16 --tile 16 --step 1", dir("g")));
    ASSERT_EQ(made.status, 0) << made.output;
    const ToolRun drawn = run_tool("tm_assemble", fmt::format("--collection '{}' --view whole --view 0:0.25:0.5:0.75 "
                                                              "--size 64x64 --out '{}' --dump-db '{}'",
                                                              dir("g"), dir("a.png"), dir("a.db")));
    ASSERT_EQ(drawn.status, 0) << drawn.output;
    const auto lines = view_lines(drawn.output);
    ASSERT_EQ(lines.size(), 2u) << drawn.output;
    EXPECT_EQ(lines[0].time_zoom, 2);
    EXPECT_EQ(lines[0].freq_zoom, 2);
    EXPECT_EQ(lines[0].used, 16);  // 4 x 4 tiles of level 2
    EXPECT_EQ(lines[1].time_zoom, 0);
    EXPECT_EQ(lines[1].freq_zoom, 0);
    // Tiles 0-4 in time (the view's end lies on a tile edge) and 8-12 in frequency.
    EXPECT_EQ(lines[1].used, 25);
    EXPECT_EQ(lines[1].missing, 0);

    // The last picture shows rows 0-3 and columns 8-11 of the grid, 16 pixels per tile.
    const cv::Mat db = read_db(dir("a.db"), {64, 64});
    ASSERT_FALSE(db.empty());
    const double level = (16.0 * 15 + 15 + 10) / 255.0;
    for (int a = 0; a < 4; ++a) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(db.at<float>(a * 16 + 9, c * 16 + 2), test::spectrogram_collection_db(16, a, c + 8, 9, 2, 1.0),
                        level)
                << a << "," << c;
        }
    }
}

// A damaged tile index refuses its collection: the tool stops with the reason instead of
// drawing views that silently lack the tiles the index lost. The details record the damaged
// index's digest, as a writer that made it would, so that the damage itself is met.
TEST_F(TestCollectionToolsTest, DamagedIndexesRefuseTheCollectionWithTheReason) {
    using test::IndexKey;
    struct Case {
        const char* name;
        bool iq;  // an IQ collection's .iqm, else a grid collection's .tmm (8 x 8 tiles: zooms 0-1)
        // Damages the index and answers the refusal expected after the index's path.
        std::function<std::string(const fs::path& index)> damage;
    };
    const auto cut = [](std::size_t bytes) {
        return [bytes](const fs::path& index) {
            const auto size = static_cast<std::size_t>(fs::file_size(index));
            test::cut_index_end(index, bytes);
            return fmt::format("{} bytes are not a whole number of 88-byte records; a partial record starts at byte {}",
                               size - bytes, size - 88);
        };
    };
    // Sets one key of one record; the refusal is given as it is.
    const auto set_key = [](std::size_t record, IndexKey key, std::int64_t value, std::string refusal) {
        return [=](const fs::path& index) {
            test::set_index_key(index, record, key, value);
            return refusal;
        };
    };
    const std::vector<Case> cases = {
        {"tmm_cut", false, cut(20)},
        {"tmm_zoom", false,
         set_key(0, IndexKey::third, 99,
                 "the record at byte 0 (ti(1700000000) fi(1400) tz(99) fz(0)) has time zoom 99 outside 0..1")},
        {"tmm_negative", false,
         set_key(5, IndexKey::ti, -3,
                 "the record at byte 440 (ti(-3) fi(1405) tz(0) fz(0)) has time index -3 outside "
                 "1699999999..1700000008")},
        // The grid's extent ends on a tile boundary: the tile across it is kept, the next refused.
        {"tmm_first_beyond", false,
         set_key(0, IndexKey::fi, 1409,
                 "the record at byte 0 (ti(1700000000) fi(1409) tz(0) fz(0)) has frequency index 1409 "
                 "outside 1399..1408")},
        {"tmm_beyond", false,
         [](const fs::path& index) {
             // The last record is a tile of zoom (1, 1), where the grid's columns are 699-704.
             const std::size_t last = static_cast<std::size_t>(fs::file_size(index)) / 88 - 1;
             test::set_index_key(index, last, IndexKey::fi, 710);
             return fmt::format("the record at byte {} (ti({}) fi(710) tz(1) fz(1)) has frequency index 710 outside "
                                "699..704",
                                last * 88, test::index_key(index, last, IndexKey::ti));
         }},
        {"iqm_cut", true, cut(50)},
        {"iqm_setting", true,
         set_key(0, IndexKey::third, 7,
                 "the record at byte 0 (ti(0) fi(0) fes(7) ci(0)) has front-end setting 7 outside 0..0")},
        {"iqm_negative", true,
         set_key(2, IndexKey::ti, -1,
                 "the record at byte 176 (ti(-1) fi(0) fes(0) ci(0)) has time index -1 outside 0..120")},
        {"iqm_first_beyond", true,
         set_key(1, IndexKey::ti, 121,
                 "the record at byte 88 (ti(121) fi(0) fes(0) ci(0)) has time index 121 outside 0..120")},
        {"iqm_beyond", true,
         set_key(3, IndexKey::fi, 40,
                 "the record at byte 264 (ti(3) fi(40) fes(0) ci(0)) has frequency index 40 outside 0..1")},
    };
    for (const Case& c : cases) {
        const fs::path data = dir(c.name);
        std::string basename;
        if (c.iq) {
            basename = test::write_finalized_collection(data / "public", 1, true).basename;
        } else {
            const ToolRun made = run_tool("make_test_collection", fmt::format("--out '{}' --grid 8x8 --tile 16", data.string()));
            ASSERT_EQ(made.status, 0) << c.name << "\n" << made.output;
            for (const auto& entry : fs::directory_iterator(data / "public")) {
                if (entry.path().extension() == ".tmc") basename = entry.path().stem().string();
            }
        }
        const fs::path index = data / "public" / (basename + (c.iq ? ".iqm" : ".tmm"));
        const std::string reason = c.damage(index);
        test::reseal_index_digests(data / "public", basename);
        const fs::path picture = data / "a.png";
        const ToolRun drawn =
            run_tool("tm_assemble", fmt::format("--collection '{}' --out '{}'", data.string(), picture.string()));
        EXPECT_EQ(drawn.status, 2) << c.name << "\n" << drawn.output;
        EXPECT_NE(drawn.output.find(index.string() + ": " + reason), std::string::npos) << c.name << "\n" << drawn.output;
        EXPECT_FALSE(fs::exists(picture)) << c.name;
    }
}

// Read without hash checks, a collection is still checked against its own record: an index
// cut at a record boundary holds only whole records within the collection, and only the
// digest the record holds shows that tiles are gone.
TEST_F(TestCollectionToolsTest, IndexesCutAtARecordBoundaryRefuseTheCollection) {
    struct Case {
        const char* name;
        bool iq;  // a finalized IQ collection's .iqm, else a grid collection's .tmm
    };
    const std::vector<Case> cases = {{"tmm_half", false}, {"iqm_half", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = dir(c.name);
        std::string basename;
        if (c.iq) {
            basename = test::write_finalized_collection(data / "public", 1, true, 16).basename;
        } else {
            const ToolRun made =
                run_tool("make_test_collection", fmt::format("--out '{}' --grid 4x4 --tile 16", data.string()));
            ASSERT_EQ(made.status, 0) << made.output;
            for (const auto& entry : fs::directory_iterator(data / "public")) {
                if (entry.path().extension() == ".tmc") basename = entry.path().stem().string();
            }
        }
        // Both indexes hold 16 records: 8 are left.
        const fs::path index = data / "public" / (basename + (c.iq ? ".iqm" : ".tmm"));
        ASSERT_EQ(fs::file_size(index), 16u * 88);
        test::cut_index_end(index, 8 * 88);
        const fs::path picture = data / "a.png";
        const ToolRun drawn =
            run_tool("tm_assemble", fmt::format("--collection '{}' --out '{}'", data.string(), picture.string()));
        EXPECT_EQ(drawn.status, 2) << drawn.output;
        const std::string refusal =
            fmt::format("hash mismatch for {}{}. Skipping it.", basename, c.iq ? ".iqm" : ".tmm");
        EXPECT_NE(drawn.output.find(refusal), std::string::npos) << drawn.output;
        EXPECT_EQ(drawn.output.find("tiles_missing="), std::string::npos) << drawn.output;
        EXPECT_FALSE(fs::exists(picture));
    }
}

// A record that claims a far longer time than its tiles and levels cover is drawn by no
// view: the tool says why and fails, writing no picture, instead of a transparent one.
TEST_F(TestCollectionToolsTest, ARecordWiderThanItsLevelsReachDrawsNothingAndFails) {
    const fs::path data = dir("wide");
    const ToolRun made = run_tool("make_test_collection", fmt::format("--out '{}' --grid 2x2 --tile 16", data.string()));
    ASSERT_EQ(made.status, 0) << made.output;
    fs::path details;
    for (const auto& entry : fs::directory_iterator(data / "public")) {
        if (entry.path().extension() == ".tmc") details = entry.path();
    }
    const auto collection = read_collection_details(details.string(), nullptr);
    ASSERT_NE(collection, nullptr);
    const auto record = collection->metadata;
    const double span = 1e6 * record->gridSec;
    record->bounds.time.max = record->bounds.time.min + span;
    record->uiTimeSpanSec.max = span;
    record->maxTimeZoom = 0;
    ASSERT_TRUE(write_collection_details((data / "public").string(), record, nullptr, false));

    const fs::path picture = data / "a.png";
    const ToolRun drawn = run_tool("tm_assemble", fmt::format("--collection '{}' --view whole --size 64x64 --out '{}'",
                                                              data.string(), picture.string()));
    EXPECT_EQ(drawn.status, 1) << drawn.output;
    EXPECT_NE(drawn.output.find("refused: the view spans 1000001 x "), std::string::npos) << drawn.output;
    EXPECT_NE(drawn.output.find("error: nothing could be drawn: the view spans"), std::string::npos) << drawn.output;
    EXPECT_FALSE(fs::exists(picture));
}

TEST_F(TestCollectionToolsTest, RefusalsAndMissingCollections) {
    struct Case {
        const char* tool;
        std::string arguments;
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"tm_assemble", fmt::format("--collection '{}' --out '{}'", dir("nothing"), dir("a.png")), 2, "nothing/public"},
        {"make_test_collection", fmt::format("--out '{}' --grid 9x9", dir("big")), 1, "reaches 410 dB"},
        {"make_test_collection", fmt::format("--out '{}' --grid 2x2 --drop 2:0", dir("off")), 1, "outside the 2x2 grid"},
        {"make_test_collection", fmt::format("--out '{}' --tile 8", dir("small")), 1, "tile side 8"},
        {"tm_assemble", fmt::format("--collection '{}' --out '{}' --view 0:1", dir("nothing"), dir("a.png")), 1,
         "T0:T1:F0:F1"},
    };
    for (const Case& c : cases) {
        const ToolRun run = run_tool(c.tool, c.arguments);
        EXPECT_EQ(run.status, c.status) << c.tool << " " << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    EXPECT_FALSE(fs::exists(dir("big")));
    EXPECT_FALSE(fs::exists(dir("a.png")));
}

}  // namespace
}  // namespace telmora
