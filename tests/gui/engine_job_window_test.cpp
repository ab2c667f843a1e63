// The engine program from end to end on an X server of the test's own, with raw
// files served by a local web server: the user picks two files of one object in
// the file plot, sets the frequency resolution, starts the job and sees it complete
// with the collection in the public folder; then picks a file of another
// object (answering "Switch Object?" with Yes), starts its download and closes the
// window while it runs. Widgets are found on the drawn window by their colours.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/eula.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "server/engine/oda_file_list.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/raw_file_entry.h"
#include "tests/support/synthetic_guppi.h"
#include "tests/support/test_share.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PixelBox;
using test::Rgb;

constexpr int kWidth = 1280;
constexpr int kHeight = 1000;
constexpr int kScreenHeight = 1024;

// Colours of the dark style and of the browser as they land on screen.
const test::PixelTest kButton = test::near_colour({39, 73, 114}, 8);
const test::PixelTest kFrame = test::near_colour({32, 50, 77}, 4);
const test::PixelTest kLightText = [](const Rgb& p) { return p.r > 150 && p.g > 150 && p.b > 150; };
const test::PixelTest kUnselectedFill = [](const Rgb& p) { return p.b > 140 && p.r < 60 && p.g < 80; };
const test::PixelTest kSelectedFill = [](const Rgb& p) { return p.g > 130 && p.r < 60 && p.b < 80; };
const test::PixelTest kLightBlue = test::near_colour({68, 187, 215}, 14);
const test::PixelTest kRunningGreen = [](const Rgb& p) { return p.g > 200 && p.r < 40 && p.b < 40; };
const test::PixelTest kRed = [](const Rgb& p) { return p.r > 200 && p.g < 60 && p.b < 60; };
const test::PixelTest kStatusIcon = [](const Rgb& p) { return kLightBlue(p) || kRunningGreen(p) || kRed(p); };

// Regions of the 1280 x 1000 window at the screen's origin.
const PixelBox kStartScreen{440, 400, 840, 600};
const PixelBox kObjectNames{30, 45, 200, 110};
const PixelBox kControls{225, 60, 470, 340};
const PixelBox kFilePlot{640, 300, 1275, 960};
const PixelBox kDialog{340, 380, 940, 620};
// The icons of the status lines: one space in from the Status cell's left edge.
const PixelBox kStatusIcons{762, 60, 789, 340};

class EngineWindow {
public:
    EngineWindow(const fs::path& share, const fs::path& shots) : x_(kWidth, kScreenHeight), shots_(shots) {
        program_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{TELMORA_ENGINE_PROGRAM},
            std::vector<std::string>{"DISPLAY=" + x_.display(), "TELMORA_SHARE=" + share.string()},
            share / "engine.log");
        window_ = test::find_window(x_, "Telmora Engine", 30s);
        input_ = std::make_unique<test::WindowInput>(x_, window_);
    }

    unsigned long window() const { return window_; }
    const test::PrivateXServer& x() const { return x_; }
    test::ChildProcess& program() { return *program_; }

    // Screenshots until `found` gives a value, for up to `limit`. The last one is kept as <name>.png
    // when nothing was found, or when `keep` asks for it.
    template <typename Find>
    auto wait_for(const std::string& name, std::chrono::milliseconds limit, Find found, bool keep = false)
        -> decltype(found(std::declval<const test::Screenshot&>())) {
        decltype(found(std::declval<const test::Screenshot&>())) value{};
        std::optional<test::Screenshot> shot;
        (void)test::wait_until(
            [&] {
                shot = test::Screenshot::take(x_, kWidth, kScreenHeight);
                if (shot) value = found(*shot);
                return static_cast<bool>(value);
            },
            limit, nullptr, kShotPeriod);
        if (shot && (!value || keep)) shot->save_png(shots_ / (name + ".png"));
        return value;
    }

    // Clicks once the program has seen the pointer there, then moves the pointer away so
    // hover colours do not hide what the next screenshot looks for.
    void click(int x, int y, bool ctrl = false) {
        ASSERT_TRUE(input_->click(x, y, ctrl));
        ASSERT_TRUE(input_->move(5, 990));
    }
    void key(const std::string& chord) { ASSERT_TRUE(input_->key(chord)); }
    void type(const std::string& text) { ASSERT_TRUE(input_->type(text)); }

private:
    // Screenshots are costly: a wait takes one about this often.
    static constexpr std::chrono::milliseconds kShotPeriod{100};

    test::PrivateXServer x_;
    fs::path shots_;
    std::unique_ptr<test::ChildProcess> program_;
    unsigned long window_ = 0;
    std::unique_ptr<test::WindowInput> input_;
};

// The Start button and the column of the option widgets above it.
struct ControlsLayout {
    PixelBox start;
    std::vector<PixelBox> fields;  // the frequency input, then the check boxes, top to bottom
};

std::optional<ControlsLayout> controls_layout(const test::Screenshot& shot) {
    const auto start = shot.bounds(kControls, kButton);
    if (!start || start->width() < 60) return std::nullopt;
    // Close to the left edge the column crosses neither the input's text nor a check mark.
    const int column = start->x0 + 2;
    ControlsLayout layout{*start, shot.row_runs({column, kControls.y0, column + 1, start->y0}, kFrame, 1)};
    if (layout.fields.size() < 6) return std::nullopt;
    return layout;
}

// Pixels of each status line's icon, top to bottom, once the seven lines are drawn.
std::optional<std::vector<int>> status_icons(const test::Screenshot& shot) {
    const auto runs = shot.row_runs(kStatusIcons, kStatusIcon, 1);
    if (runs.size() != 7) return std::nullopt;
    std::vector<int> pixels;
    for (const PixelBox& run : runs) pixels.push_back(shot.count(run, kLightBlue));
    return pixels;
}

std::vector<fs::path> files_with_suffix(const fs::path& folder, const std::string& suffix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().string().ends_with(suffix)) found.push_back(entry.path());
    return found;
}

TEST(EngineJobWindow, PickedFilesMakeAJobAndClosingTheWindowEndsADownload) {
    for (const char* program : {"Xvfb", "xdotool", "convert", "b3sum"})
        if (!test::program_on_path(program)) GTEST_SKIP() << program << " is not installed";
    if (!test::NginxPeer::available()) GTEST_SKIP() << "nginx is not installed";

    test::TestShare share;
    const fs::path data = share.use_local_data_directory();
    share.configure([](ConfigStruct& record) {
        record.server.telmora_public.local = "require";
        record.server.imgui.display_size = {kWidth, kHeight};
        record.server.engine.min_disk_space_GB = 1.0f;
    });
    Eula().set_engine_accepted(true);

    // Two files of DEMO that follow each other, and a large one of SLOW-DEMO behind a slow link.
    test::NginxPeer web("64k");
    test::SyntheticGuppi demo;
    demo.obsnchan = 4;
    demo.ntime = 4096;
    demo.blocks_per_file = 3;
    demo.noise_rms = 8.0;
    std::vector<std::shared_ptr<OpenDataArchiveFile>> listed;
    for (const auto& path : demo.write_files(web.www(), "blc_guppi_demo", 2))
        listed.push_back(test::raw_file_entry(path, web.http_url() + "/files", "DEMO"));
    test::SyntheticGuppi slow = demo;
    slow.ntime = 65536;
    slow.blocks_per_file = 2;
    for (const auto& path : slow.write_files(web.www(), "blc_guppi_slow", 1))
        listed.push_back(test::raw_file_entry(path, web.http_url() + "/slow", "SLOW-DEMO"));
    test::write_oda_list_file(share.path() / kOdaFileListName, listed);

    const fs::path shots = fs::path(TELMORA_BINARY_DIR) / "tests" / "engine_job_window";
    fs::create_directories(shots);
    EngineWindow window(share.path(), shots);
    ASSERT_NE(window.window(), 0u) << "no engine window";

    const auto ok = window.wait_for("1-start", 20s, [](const test::Screenshot& s) {
        return s.bounds(kStartScreen, kButton);
    });
    ASSERT_TRUE(ok) << "no OK button, see " << shots;
    window.click(ok->centre_x(), ok->centre_y());

    const auto objects = window.wait_for("2-objects", 20s, [](const test::Screenshot& s) {
        auto rows = s.row_runs(kObjectNames, kLightText, 2);
        return rows.size() == 2 ? std::optional(rows) : std::nullopt;
    });
    ASSERT_TRUE(objects) << "the two objects are not listed, see " << shots;
    window.click(22, (*objects)[0].centre_y());

    // Both files of DEMO may be added: one blue area, the earlier file on top.
    const auto files = window.wait_for("3-object", 20s, [](const test::Screenshot& s) {
        return s.bounds(kFilePlot, kUnselectedFill);
    });
    ASSERT_TRUE(files) << "no file rectangles, see " << shots;
    ASSERT_GT(files->height(), 100);
    window.click(files->centre_x(), files->y0 + files->height() / 4, true);
    window.click(files->centre_x(), files->y0 + 3 * files->height() / 4, true);
    const auto selected = window.wait_for("4-selected", 10s, [&](const test::Screenshot& s) -> std::optional<int> {
        const int green = s.count(*files, kSelectedFill);
        if (green < files->width() * files->height() * 8 / 10) return std::nullopt;
        return s.count(*files, kUnselectedFill);
    });
    ASSERT_TRUE(selected) << "the two files did not turn green, see " << shots;
    EXPECT_LT(*selected, 50);

    const auto controls = window.wait_for("5-controls", 10s, controls_layout);
    ASSERT_TRUE(controls) << "controls not found, see " << shots;
    // Frequency resolution 3000 Hz: a 1024-point FFT at the files' 3 MHz sample rate.
    const PixelBox bin_size = controls->fields[0];
    window.click(bin_size.centre_x(), bin_size.centre_y());
    window.key("ctrl+a");
    window.type("3000");
    window.key("Return");
    window.click(controls->start.centre_x(), controls->start.centre_y());

    // Finished: no line runs (green) or failed (red), and the trophy, the largest icon, on the Finalize line.
    constexpr std::size_t kFinalizeLine = 6;
    const auto icons = window.wait_for("6-job-complete", 90s, [](const test::Screenshot& s) -> std::optional<std::vector<int>> {
        const auto pixels = status_icons(s);
        if (!pixels || s.count(kStatusIcons, kRunningGreen) > 0) return std::nullopt;
        if (s.count(kStatusIcons, kRed) > 0) return pixels;
        return (*pixels)[kFinalizeLine] > 2 * (*pixels)[0] ? pixels : std::nullopt;
    }, true);
    ASSERT_TRUE(icons) << "the job did not end, see " << shots;
    for (std::size_t line = 0; line < kFinalizeLine; ++line)
        EXPECT_GT((*icons)[kFinalizeLine], 2 * (*icons)[line]) << line;
    EXPECT_TRUE(files_with_suffix(data / "downloads", ".partial").empty());

    // The public folder holds the collection, its index file as the collection details name it.
    const auto details_files = files_with_suffix(data / "public", ".tmc");
    ASSERT_EQ(details_files.size(), 1u) << "no collection in " << data / "public";
    const std::string id = details_files[0].stem().string();
    for (const auto& name : {id + ".uuid", id + ".tmm", id + "-0.tms"})
        EXPECT_TRUE(fs::exists(data / "public" / name)) << name;
    const auto details = read_collection_details(tmc_path((data / "public").string(), id), nullptr);
    ASSERT_TRUE(details && details->metadata);
    const auto b3sum = test::run_shell("b3sum --no-names " + (data / "public" / (id + ".tmm")).string());
    ASSERT_EQ(b3sum.status, 0) << b3sum.output;
    EXPECT_EQ(details->metadata->tmmHash + "\n", b3sum.output);

    // The other object: its file asks to switch the collection's object; Yes leaves it alone in it.
    window.click(22, (*objects)[1].centre_y());
    const auto slow_file = window.wait_for("7-other-object", 20s, [](const test::Screenshot& s) {
        return s.bounds(kFilePlot, kUnselectedFill);
    });
    ASSERT_TRUE(slow_file) << "no rectangle of the other object, see " << shots;
    window.click(slow_file->centre_x(), slow_file->centre_y(), true);
    // The dialog's buttons are its lowest row of button colour (its title bar is of a similar blue).
    const auto buttons = window.wait_for("8-switch-object", 10s, [](const test::Screenshot& s) -> std::optional<PixelBox> {
        const auto rows = s.row_runs(kDialog, kButton, 1);
        if (rows.size() < 2) return std::nullopt;
        return s.bounds(rows.back(), kButton);
    });
    ASSERT_TRUE(buttons) << "no Switch Object? dialog, see " << shots;
    window.click(buttons->x0 + 8, buttons->centre_y());  // "Yes", the left button
    const auto switched = window.wait_for("9-switched", 10s, [&](const test::Screenshot& s) {
        return s.count(*slow_file, kSelectedFill) > slow_file->width() * slow_file->height() * 8 / 10;
    }, true);
    ASSERT_TRUE(switched) << "the other object's file is not selected, see " << shots;

    window.click(controls->start.centre_x(), controls->start.centre_y());
    std::vector<fs::path> partial;
    EXPECT_TRUE(test::wait_until(
        [&] {
            partial = files_with_suffix(data / "downloads", ".partial");
            std::error_code missing;
            return !partial.empty() && fs::file_size(partial[0], missing) > 0;
        },
        20s))
        << "no bytes of the slow download arrived";
    ASSERT_EQ(partial.size(), 1u) << "the slow download did not begin";

    ASSERT_TRUE(test::request_window_close(window.x(), window.window()));
    const auto status = window.program().wait_for_exit(15s);
    ASSERT_TRUE(status.has_value()) << "the program did not end after the close request";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(fs::exists(partial[0])) << "the partial download was not kept";
    EXPECT_LT(fs::file_size(partial[0]), slow.blocsize() * slow.blocks_per_file);
}

}  // namespace
}  // namespace telmora
