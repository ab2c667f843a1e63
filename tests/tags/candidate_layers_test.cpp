/*
 * Checks how candidate tags are made, drawn, edited and deselected, by calling draw_spec on plain
 * OpenCV canvases with a MouseState set by hand. A drag on the manual tool ends in a recording
 * sender, while the candidate layer works on a queue whose tags the tests still hold, so its edits
 * can be read back from the same objects. Settings are written as YAML text to a temporary share
 * and must be loaded with reload_config before their effect shows. The last test converts a region
 * to pixels and back for eight directions.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "client/overlays/candidate_bounds.h"
#include "client/overlays/candidate_tag_layer.h"
#include "client/overlays/manual_tag_tool.h"
#include "client/overlays/single_candidate_tag_layer.h"
#include "tests/support/file_contents.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"

namespace telmora {
namespace {

using Handle = CandidateTagLayer::Handle;

// On a 400 x 200 canvas with frequency across and time down, one pixel is 1e6 Hz by 0.5 time
// units, and the expected values below follow from that scale.
const PortalBounds kView(0.0, 100.0, 1.0e9, 1.4e9, -20.0, 0.0);

// Arguments of one send_candidate_tag call, kept so that a test can check them after draw_spec has
// returned.
struct Sent {
    PortalBounds bounds;
    PortalBounds view;
    std::int32_t direction;
    cv::Mat mask;
    std::int64_t primary_id;
    std::int64_t secondary_id;
};

// Stands in for the receiver of finished tags. Calls are appended in order and stay until the test
// clears them.
class RecordingSender : public CandidateTagSenderIface {
public:
    void send_candidate_tag(const PortalBounds& bounds, const PortalBounds& view_bounds, const std::int32_t& direction,
                            const cv::Mat& mask, std::int64_t primary_id, std::int64_t secondary_id) override {
        // Copying a cv::Mat shares its pixels, so the clone keeps the recorded mask as it was at
        // the call even if the caller reuses its buffer.
        sent.push_back({bounds, view_bounds, direction, mask.clone(), primary_id, secondary_id});
    }
    std::vector<Sent> sent;
};

// A view at origin (10, 20), 400 x 200 pixels.
void press_drag(MouseState& mouse, ImVec2 from, ImVec2 to, bool released) {
    mouse.set_view_origin(ImVec2(10, 20));
    mouse.set_view_size(400, 200);
    // Callers give points relative to the view and the origin is added here: a press at (20, 10)
    // goes in as (30, 30).
    mouse.press(ImVec2(10 + from.x, 20 + from.y));
    mouse.set_drag_position(ImVec2(10 + to.x, 20 + to.y));
    // Without this branch the mouse stays in the middle of its drag, which is how the tests get a
    // held button.
    if (released) {
        mouse.release();
        mouse.set_released(true);
    }
}

// Only a released drag with some extent on both axes reaches the sender, and only while the button
// is held is an outline drawn.
TEST(ManualTagTool, ADragBecomesOneCandidate) {
    test::TestShare share;
    ManualTagTool tool;
    RecordingSender sender;
    tool.provide_service("tag_senders", &sender);  // not the exact name: ignored
    tool.reload_config((share.path() / "com.telmora.manual_tag.yaml").string());
    struct Case {
        const char* name;
        ImVec2 from;
        ImVec2 to;
        bool released;
        bool with_sender;
        std::size_t sent;
        bool outline;
    };
    // The first two cases cover the same rectangle from opposite corners, so the expected bounds
    // are the same and the tool has to put the edges in order.
    const std::vector<Case> cases = {
        {"down-right", {20, 10}, {120, 60}, true, true, 1, false},
        {"up-left", {120, 60}, {20, 10}, true, true, 1, false},
        {"held", {20, 10}, {120, 60}, false, true, 0, true},
        {"click", {20, 10}, {20, 10}, true, true, 0, false},
        {"one axis only", {20, 10}, {120, 10}, true, true, 0, false},
        {"no sender", {20, 10}, {120, 60}, true, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sender.sent.clear();
        // A null pointer takes back the sender of the case before; otherwise the last case would
        // still deliver its tag.
        tool.provide_service("tag_sender", c.with_sender ? &sender : nullptr);
        MouseState mouse;
        press_drag(mouse, c.from, c.to, c.released);
        cv::Mat canvas = cv::Mat::zeros(200, 400, CV_8UC4);
        PortalBounds out = kView;
        tool.draw_spec(0, kView, &mouse, canvas, &out);
        EXPECT_EQ(out, kView) << "the tool never proposes bounds";
        // countNonZero accepts a single channel only, so the four channels are first laid out side
        // by side as a 200 x 1600 matrix.
        EXPECT_EQ(cv::countNonZero(canvas.reshape(1)) > 0, c.outline);
        // Has to be an ASSERT, since sent[0] is read below and an empty vector would make that
        // undefined.
        ASSERT_EQ(sender.sent.size(), c.sent);
        if (c.sent == 0) continue;
        const Sent& s = sender.sent[0];
        // Rows 10 to 60 at 0.5 per pixel give times 5 to 30, and columns 20 to 120 at 1e6 Hz give
        // 1.02e9 to 1.12e9. A drag says nothing about power, so that range comes from the view
        // unchanged.
        EXPECT_NEAR(s.bounds.time_min, 5.0, 1e-9);
        EXPECT_NEAR(s.bounds.time_max, 30.0, 1e-9);
        EXPECT_NEAR(s.bounds.freq_min, 1.02e9, 1e-3);
        EXPECT_NEAR(s.bounds.freq_max, 1.12e9, 1e-3);
        EXPECT_EQ(s.bounds.power_min, kView.power_min);
        EXPECT_EQ(s.bounds.power_max, kView.power_max);
        EXPECT_EQ(s.view, kView);
        EXPECT_EQ(s.primary_id, 0);
        EXPECT_EQ(s.secondary_id, 0);
        EXPECT_EQ(s.mask.size(), cv::Size(400, 200));
        EXPECT_EQ(s.mask.type(), CV_8UC1);
        EXPECT_EQ(cv::countNonZero(s.mask), 0);
    }
}

TEST(ManualTagTool, SettingsFileOrDefaults) {
    test::TestShare share;
    const auto path = share.path() / "com.telmora.manual_tag.yaml";
    struct Case {
        const char* text;
        int line_width;
        cv::Scalar colour;
    };
    // Widths are held to 1..10, while colour parts are scaled by 255 without a limit: 0.5 becomes
    // 127.5 and 2 becomes 510.
    const std::vector<Case> cases = {
        {nullptr, 2, cv::Scalar(0, 255, 0, 0)},
        {"linewidth: 5\n", 2, cv::Scalar(0, 255, 0, 0)},  // no colour: every default
        {"linewidth: 4\ncolor: {red: 1, green: 0.5, blue: 0}\n", 4, cv::Scalar(255, 127.5, 0, 0)},
        {"linewidth: 3\ncolor: {red: 2, green: 0, blue: 0}\n", 3, cv::Scalar(510, 0, 0, 0)},
        {"linewidth: 0\ncolor: {red: 1, green: 0, blue: 0}\n", 1, cv::Scalar(255, 0, 0, 0)},
        {"linewidth: -7\ncolor: {red: 1, green: 0, blue: 0}\n", 1, cv::Scalar(255, 0, 0, 0)},
        {"linewidth: 2000000000\ncolor: {red: 1, green: 0, blue: 0}\n", 10, cv::Scalar(255, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "missing");
        // Starts each case without a file, so a null text really means a missing one. Removing a
        // file that does not exist is no error.
        std::filesystem::remove(path);
        if (c.text) test::write_file_text(path, c.text);
        ManualTagTool tool;
        tool.reload_config(path.string());
        EXPECT_EQ(tool.line_width(), c.line_width);
        EXPECT_EQ(tool.draw_colour(), c.colour);
    }
    // Saved and read back.
    ManualTagTool tool;
    // None of these values is a default, so a copy that failed to load would show up as width 2
    // and plain green. Quarters and halves also survive the scaling by 255 exactly, which allows
    // the equality check.
    test::write_file_text(path, "linewidth: 7\ncolor: {red: 0.25, green: 0.5, blue: 1}\n");
    tool.reload_config(path.string());
    const auto copy = share.path() / "copy.yaml";
    tool.save_config(copy.string());
    ManualTagTool again;
    again.reload_config(copy.string());
    EXPECT_EQ(again.line_width(), 7);
    EXPECT_EQ(again.draw_colour(), cv::Scalar(63.75, 127.5, 255, 0));
}

TEST(CandidateTagLayer, HandleChoice) {
    const cv::Rect2f box(100, 50, 100, 50);
    struct Case {
        const char* name;
        cv::Point2f press;
        Handle handle;
    };
    // The box spans x 100..200 and y 50..100. A press at (103, 52) is close to both the corner and
    // the top edge, and the corner wins. Four pixels from an edge still counts and six does not,
    // on the inside as well as the outside for the near presses.
    const std::vector<Case> cases = {
        {"near the top-left corner and the top edge", {103, 52}, Handle::kTopLeft},
        {"4 px above the middle of the top edge", {150, 46}, Handle::kTop},
        {"inside near the bottom", {150, 97}, Handle::kBottom},
        {"left edge", {98, 75}, Handle::kLeft},
        {"right edge", {204, 75}, Handle::kRight},
        {"bottom-right corner", {201, 101}, Handle::kBottomRight},
        {"bottom-left corner", {99, 101}, Handle::kBottomLeft},
        {"top-right corner", {200, 50}, Handle::kTopRight},
        {"6 px above the edge", {150, 44}, Handle::kNone},
        {"middle of the box", {150, 75}, Handle::kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CandidateTagLayer::pick_handle(box, c.press), c.handle);
    }
}

// Gives each test a fresh queue and a layer connected to it. Tests change the queue directly and
// then draw, since it is the draw that applies edits and deselection.
class CandidateLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        layer.provide_service("candidate_tag_queue", &queue);
        layer.reload_config((share.path() / "com.telmora.candidate_tags.yaml").string());
    }

    std::shared_ptr<CandidateTag> add(const PortalBounds& bounds, bool selected) {
        auto candidate = std::make_shared<CandidateTag>();
        candidate->bounds = bounds;
        candidate->selected = selected;
        // The flag and the count are separate, so both are set here; the layer lowers the count
        // when it deselects a tag.
        if (selected) ++queue.selected_count;
        queue.push(candidate);
        // The caller keeps the same object the queue holds and sees the layer's edits through it.
        return candidate;
    }

    cv::Mat draw(MouseState* mouse = nullptr, const PortalBounds& view = kView) {
        cv::Mat canvas = cv::Mat::zeros(200, 400, CV_8UC4);
        layer.draw_spec(0, view, mouse, canvas, nullptr);
        return canvas;
    }

    test::TestShare share;
    // Declared before the layer, so it is destroyed after the layer that was given its address.
    CandidateTagQueue queue;
    CandidateTagLayer layer;
};

TEST_F(CandidateLayerTest, EditDragsMoveOneEdge) {
    // Vertical ascending in 400 x 200: x 100..200 (frequency), y 50..100 (time 25..50).
    const PortalBounds start(25.0, 50.0, 1.1e9, 1.2e9, -7.0, -3.0);
    struct Case {
        const char* name;
        ImVec2 press;
        ImVec2 drag_to;
        PortalBounds expected;
    };
    // An edge moves by the length of the drag and does not jump to the pointer: pressed at 46 and
    // dropped at 56, the top edge goes from 50 to 60, which is time 30 and not 28. Dragged 80 px,
    // it goes from time 25 to 65, past the bottom at 50, and the two are swapped to 50..65.
    const std::vector<Case> cases = {
        {"top edge down 10 px", {150, 46}, {150, 56}, PortalBounds(30.0, 50.0, 1.1e9, 1.2e9, -7.0, -3.0)},
        {"right edge 20 px right", {202, 75}, {222, 75}, PortalBounds(25.0, 50.0, 1.1e9, 1.22e9, -7.0, -3.0)},
        {"no movement", {150, 46}, {150, 46}, start},
        {"top dragged below the bottom", {150, 50}, {150, 130}, PortalBounds(50.0, 65.0, 1.1e9, 1.2e9, -7.0, -3.0)},
        {"press away from every handle", {150, 75}, {150, 95}, start},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue.tags.clear();
        queue.selected_count = 0;
        queue.edit = true;
        const auto candidate = add(start, true);
        // Both mice carry the same press and drag point and differ only in the release, so a
        // change of bounds can come only from that.
        MouseState held;
        press_drag(held, c.press, c.drag_to, false);
        draw(&held);
        EXPECT_EQ(candidate->bounds, start) << "nothing changes before the release";
        MouseState released;
        press_drag(released, c.press, c.drag_to, true);
        draw(&released);
        const PortalBounds& got = candidate->bounds;
        EXPECT_NEAR(got.time_min, c.expected.time_min, 1e-6);
        EXPECT_NEAR(got.time_max, c.expected.time_max, 1e-6);
        EXPECT_NEAR(got.freq_min, c.expected.freq_min, 1.0);
        EXPECT_NEAR(got.freq_max, c.expected.freq_max, 1.0);
        // Power is on neither axis of the picture, so an edit must leave it exactly as it was.
        EXPECT_EQ(got.power_min, -7.0);
        EXPECT_EQ(got.power_max, -3.0);
    }
    // Without the edit flag a drag edits nothing.
    queue.tags.clear();
    queue.edit = false;
    const auto candidate = add(start, true);
    MouseState released;
    press_drag(released, {150, 46}, {150, 56}, true);
    draw(&released);
    EXPECT_EQ(candidate->bounds, start);
}

TEST_F(CandidateLayerTest, SelectionThicknessAndLeavingTheView) {
    const auto plain = add(PortalBounds(25.0, 50.0, 1.05e9, 1.1e9, 0, 0), false);
    const auto chosen = add(PortalBounds(25.0, 50.0, 1.25e9, 1.3e9, 0, 0), true);
    const cv::Mat canvas = draw();
    std::vector<cv::Mat> channels;
    cv::split(canvas, channels);
    // A pixel counts as drawn when one of its first three channels is set, whatever colour the
    // line has.
    const cv::Mat drawn = (channels[0] | channels[1] | channels[2]) > 0;
    // Left edges: the plain box at x 50, the selected at x 250; the selected line is wider.
    const int plain_width = cv::countNonZero(drawn(cv::Rect(40, 75, 20, 1)));
    // The strip is one row high at y 75, halfway down the box, so it crosses the left edge alone
    // and the count is the line's width in pixels.
    const int chosen_width = cv::countNonZero(drawn(cv::Rect(240, 75, 20, 1)));
    EXPECT_GT(plain_width, 0);
    EXPECT_GT(chosen_width, plain_width);

    // Scrolled out of view: deselected once, the count drops by one, and it stays so.
    const PortalBounds elsewhere(200.0, 300.0, 1.0e9, 1.4e9, -20.0, 0.0);
    // Times 25..50 lie outside 200..300, and drawing that view is what clears the flag and lowers
    // the count. Returning to the first view must not select the tag again.
    draw(nullptr, elsewhere);
    EXPECT_FALSE(chosen->selected);
    EXPECT_EQ(queue.selected_count, 0u);
    draw(nullptr, kView);
    EXPECT_FALSE(chosen->selected);
    EXPECT_EQ(queue.selected_count, 0u);
}

TEST_F(CandidateLayerTest, LineWidthsFromTheSettingsFileStayInTheSliderRange) {
    const auto path = share.path() / "com.telmora.candidate_tag.yaml";
    struct Case {
        const char* text;
        int line_width;
        int selected_line_width;
    };
    // Both widths are limited to 1..10 separately. 2147483647 is the largest 32-bit int, so it
    // still parses and reaches the limit as a number.
    const std::vector<Case> cases = {
        {"linewidth: 3\nselected_linewidth: 6\nhighlight_color: {red: 0, green: 1, blue: 0}\n", 3, 6},
        {"linewidth: 0\nselected_linewidth: -4\nhighlight_color: {red: 0, green: 1, blue: 0}\n", 1, 1},
        {"linewidth: 99999\nselected_linewidth: 2147483647\nhighlight_color: {red: 0, green: 1, blue: 0}\n", 10, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_file_text(path, c.text);
        layer.reload_config(path.string());
        EXPECT_EQ(layer.line_width(), c.line_width);
        EXPECT_EQ(layer.selected_line_width(), c.selected_line_width);
        add(PortalBounds(25.0, 50.0, 1.05e9, 1.1e9, 0, 0), true);
        // OpenCV's line drawing throws on a thickness beyond its own maximum, so a width used
        // without the limit could fail here.
        EXPECT_NO_THROW(draw());
    }
}

TEST(SingleCandidateTagLayer, DrawsTheCandidateOnlyInView) {
    test::TestShare share;
    const auto folder = share.path();
    // The width and colour come from this file, although the layer is given the path of another
    // file in the same folder.
    test::write_file_text(folder / "com.telmora.tag_bbox.yaml",
                          "linewidth: 4\ncolors:\n  - {id: 0, red: 1, green: 0, blue: 0}\n");
    SingleCandidateTagLayer layer;
    layer.reload_config((folder / "com.telmora.single_candidate_tag.yaml").string());
    EXPECT_EQ(layer.line_width(), 4);
    cv::Mat canvas = cv::Mat::zeros(200, 400, CV_8UC4);
    layer.draw_spec(0, kView, nullptr, canvas, nullptr);
    EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0) << "nothing without a candidate";

    auto candidate = std::make_shared<CandidateTag>();
    candidate->bounds = PortalBounds(25.0, 50.0, 1.1e9, 1.2e9, 0, 0);
    layer.set_candidate_tag(candidate);
    layer.draw_spec(0, kView, nullptr, canvas, nullptr);
    // at() takes the row first: row 50 is time 25, the top edge, and column 150 is its middle. Red
    // is the first channel.
    EXPECT_EQ(canvas.at<cv::Vec4b>(50, 150), cv::Vec4b(255, 0, 0, 0));

    test::ScopedLogCapture log("SingleCandidateTagBbox");
    // A new canvas, because the first one already holds the drawn box and could not show that
    // nothing was added.
    cv::Mat other = cv::Mat::zeros(200, 400, CV_8UC4);
    layer.draw_spec(0, PortalBounds(200.0, 300.0, 1.0e9, 1.4e9, 0, 0), nullptr, other, nullptr);
    EXPECT_EQ(cv::countNonZero(other.reshape(1)), 0);
    EXPECT_TRUE(log.contains("Tag is not in the bounds"));

    // A tag box file without a line width: default colours and width 2.
    test::write_file_text(folder / "com.telmora.tag_bbox.yaml", "colors:\n  - {id: 0, red: 1, green: 0, blue: 0}\n");
    layer.reload_config((folder / "com.telmora.single_candidate_tag.yaml").string());
    // The width was 4 before this reload, so the old value must not linger when the key is
    // missing.
    EXPECT_EQ(layer.line_width(), 2);
}

TEST(CandidateBounds, PixelsAndBackAgree) {
    // The pixels are left unset, so the results can depend only on the image's size.
    const cv::Mat image(200, 400, CV_8UC4);
    const PortalBounds region(25.0, 50.0, 1.1e9, 1.2e9, -3.0, 4.0);
    for (std::int32_t direction = 0; direction < 8; ++direction) {
        SCOPED_TRACE(direction);
        const BoxCorners c = bounds_to_pixels(region, kView, image, direction);
        // Near must be the smaller corner in every direction, even where an axis runs backwards;
        // the rectangle below would otherwise get a negative size.
        EXPECT_LT(c.near.x, c.far.x);
        EXPECT_LT(c.near.y, c.far.y);
        PortalBounds back = region;
        // Cleared so that the checks cannot pass on values left from the input. Power is kept, as
        // the conversion must not touch it.
        back.time_min = back.time_max = back.freq_min = back.freq_max = 0.0;
        pixels_to_bounds(cv::Rect2f(c.near.x, c.near.y, c.far.x - c.near.x, c.far.y - c.near.y), kView, image,
                         direction, back);
        EXPECT_NEAR(back.time_min, 25.0, 1e-4);
        EXPECT_NEAR(back.time_max, 50.0, 1e-4);
        // Corners are floats, which near 200 step by about 1.5e-5 px, or some 15 Hz at 1e6 Hz per
        // pixel, so the frequencies cannot be compared exactly.
        EXPECT_NEAR(back.freq_min, 1.1e9, 100.0);
        EXPECT_NEAR(back.freq_max, 1.2e9, 100.0);
        EXPECT_EQ(back.power_min, -3.0);
    }
}

}  // namespace
}  // namespace telmora
