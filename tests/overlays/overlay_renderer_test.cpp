// The overlay renderer with small test overlays: service hand-over, plug-in filing,
// tool and layer bookkeeping, the gesture protocol, canvases and warps.

#include "client/overlays/overlay_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/overlays/canvas_compose.h"
#include "client/overlays/view_warp.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/test_loggers.h"
#include "tests/support/test_share.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using telmora_plugins::OverlayIface;

// One id serves throughout: the collection is made with it, and the tests expect it back in the
// overlay's service, in the candidate tag and in the renderer's logger name.
const std::string kCollectionId = "0123456789abcdef0123456789abcdef";

// What the test overlays were asked to do, in order.
std::vector<std::string>& calls() {
    // One list serves the whole process, so entries outlive a renderer and a test. SetUp empties
    // it, and a test that cares only about later calls clears it again after building its
    // renderer.
    static std::vector<std::string> list;
    return list;
}

// A configurable overlay: its behaviour comes from the fields the factories set.
class TestOverlay : public OverlayIface {
public:
    // The services are names in the order the overlay wants them; provide_service records them as
    // they arrive, so a test can compare the two orders.
    TestOverlay(std::string id, bool tool, std::vector<std::string> services = {})
        : id_(std::move(id)), tool_(tool), services_(std::move(services)) {}

    const char* id() const override { return id_.c_str(); }
    bool is_tool() const override { return tool_; }
    const char* name() const override { return id_.c_str(); }
    const char* description() const override { return "test overlay"; }
    bool has_popup() const override { return false; }
    std::string unavailable_reason() const override { return {}; }
    bool deselect_on_knob_change() const override { return deselect; }
    std::vector<std::string> required_services() const override { return services_; }
    // The value comes as an untyped pointer, so each cast must name exactly the type the renderer
    // passes for that service. The id and the backend are copied; the sender and the queue stay
    // plain pointers into the renderer and must not be used after it is gone. A name without a
    // branch here is still recorded.
    void provide_service(const std::string& name, void* value) override {
        calls().push_back(id_ + " provide " + name);
        if (name == "collect_id") collect_id = *static_cast<std::string*>(value);
        if (name == "backend") backend = *static_cast<std::shared_ptr<BaseBackendClient>*>(value);
        if (name == "tag_sender") tag_sender = static_cast<CandidateTagSenderIface*>(value);
        if (name == "candidate_tag_queue") queue = static_cast<CandidateTagQueue*>(value);
    }
    void start() override { calls().push_back(id_ + " start"); }
    void show_popup() override {}
    void reload_config(const std::string& path) override {
        // Only the file name is recorded, since the folder lies in the test's own share. The entry
        // is made before the throw below, so a failed reload shows up in the list too.
        calls().push_back(id_ + " reload " + fs::path(path).filename().string());
        if (throw_in_reload) throw std::runtime_error("settings unreadable");
    }
    void save_config(const std::string&) override {}
    void draw_spec(const std::int32_t&, const PortalBounds&, MouseState*, cv::Mat& canvas,
                   PortalBounds* new_bounds) override {
        // Counted before drawing, so a draw that throws still counts as a call.
        ++spec_draws;
        draw(canvas, new_bounds);
    }
    void draw_psd(const std::int32_t&, const PortalBounds&, MouseState*, cv::Mat& canvas,
                  PortalBounds* new_bounds) override {
        ++psd_draws;
        draw(canvas, new_bounds);
    }

    bool deselect = false;
    bool throw_in_draw = false;
    bool throw_in_reload = false;
    cv::Scalar paint = cv::Scalar::all(0);  // all zero: draws nothing
    double shift_time = 0.0;                // a tool's proposal: time range moved by this
    int spec_draws = 0;
    int psd_draws = 0;
    std::string collect_id;
    std::shared_ptr<BaseBackendClient> backend;
    CandidateTagSenderIface* tag_sender = nullptr;
    CandidateTagQueue* queue = nullptr;

private:
    // Both views share this body. The proposal is made by moving the bounds the renderer passed
    // in, not by setting fresh ones; with a zero shift they stay as they came, which is how an
    // overlay proposes nothing.
    void draw(cv::Mat& canvas, PortalBounds* new_bounds) {
        if (throw_in_draw) throw std::runtime_error("draw failed");
        if (paint != cv::Scalar::all(0)) canvas.setTo(paint);
        if (new_bounds != nullptr && shift_time != 0.0) {
            new_bounds->time_min += shift_time;
            new_bounds->time_max += shift_time;
        }
    }

    std::string id_;
    bool tool_;
    std::vector<std::string> services_;
};

// The overlays the factories below hand out, by id, for the test to reach.
std::map<std::string, std::shared_ptr<std::function<TestOverlay*()>>>& makers() {
    // The map's key order decides which slot serves which maker, so adding a key can move the
    // makers after it to other slots.
    static std::map<std::string, std::shared_ptr<std::function<TestOverlay*()>>> list;
    return list;
}
std::map<std::string, TestOverlay*>& made() {
    // These pointers own nothing and are keyed by the maker's key, which need not be the overlay's
    // id. An entry may be used only while its overlay is alive.
    static std::map<std::string, TestOverlay*> list;
    return list;
}

// A factory takes no arguments, so the slot number is fixed as a template argument. The maker is
// looked up when the factory is called, not when the list is built, so the map must still hold the
// same keys then. N must be below the number of makers, or the iterator runs past the end.
template <int N>
OverlayIface* slot_factory() {
    auto it = makers().begin();
    std::advance(it, N);
    TestOverlay* overlay = (*it->second)();
    // A maker that returns null or throws leaves no entry here.
    if (overlay != nullptr) made()[it->first] = overlay;
    return overlay;
}

// Tests describe overlays as pairs of key and maker. factories() turns these into plug-in
// factories, make_renderer() runs them through a real renderer with a mock backend, and made() and
// calls() then show what reached the overlays.
class OverlayRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        // The three registries are process-wide. Makers left over from an earlier test would shift
        // the slot numbers and bring overlays into the wrong test.
        calls().clear();
        makers().clear();
        made().clear();
        backend_ = std::make_shared<test::MockBackendClient>();
        collection_ = test::make_test_collection(kCollectionId, false);
    }

    // Factories in the order given; each key keeps its maker.
    std::vector<PluginFactories::Factory> factories(
        const std::vector<std::pair<std::string, std::function<TestOverlay*()>>>& list) {
        // There are six slots, so a test can register at most six keys; a seventh would index past
        // the array. Makers add up within a test, so a second call with new keys could also
        // redirect factories handed out earlier.
        static const PluginFactories::Factory slots[] = {slot_factory<0>, slot_factory<1>, slot_factory<2>,
                                                         slot_factory<3>, slot_factory<4>, slot_factory<5>};
        std::vector<PluginFactories::Factory> result;
        // Register every maker before working out positions. With zeta listed before alpha, zeta
        // ends up in slot 1 and alpha in slot 0, and the result keeps the list's order: slot 1,
        // slot 0. Done in a single loop, both would get slot 0.
        for (const auto& [key, maker] : list) makers()[key] = std::make_shared<std::function<TestOverlay*()>>(maker);
        // Slot N serves the N-th key in map order.
        for (const auto& [key, maker] : list) {
            const auto position = std::distance(makers().begin(), makers().find(key));
            result.push_back(slots[position]);
        }
        return result;
    }

    std::unique_ptr<OverlayRenderer> make_renderer(
        const std::vector<std::pair<std::string, std::function<TestOverlay*()>>>& list) {
        // The constructor calls the factories, hands over the services and starts the overlays, so
        // made() and calls() are already filled when this returns.
        return std::make_unique<OverlayRenderer>(backend_, collection_, nullptr, factories(list));
    }

    // A display area of `size` showing a flat 20 dB spectrum over [0, 50] dB.
    static std::shared_ptr<DisplayArea> flat_area(cv::Size size, std::int32_t direction = 0) {
        // The same size is given twice, so the spectrogram and PSD pictures match and a test can
        // read the same pixel in both.
        auto area = std::make_shared<DisplayArea>(size, size);
        area->time_direction = direction;
        area->colormap = 21;
        area->prepare_gradient(size);
        area->spectrum.setTo(20.0f);
        area->mask.setTo(255);
        // Ten seconds by 100 MHz, with levels from 0 to 50 dB. Tests that shift the time range
        // start from 100 to 110.
        area->bounds = PortalBounds(100.0, 110.0, 1.0e9, 1.1e9, 0.0, 50.0);
        area->has_data = true;
        area->redraw = true;
        return area;
    }

    test::TestShare share_;
    std::shared_ptr<test::MockBackendClient> backend_;
    std::shared_ptr<TelCollection> collection_;
};

// The factories arrive with zeta first, yet alpha is served first. Each overlay gets its services
// in the order it asked for them, and its start comes after them. The unknown "weather" service is
// skipped without a call and does not hold back the start.
TEST_F(OverlayRendererTest, ServicesAndStartGoOutInIdOrder) {
    auto renderer = make_renderer({
        {"com.test.zeta", [] { return new TestOverlay("com.test.zeta", false, {"collect_id", "backend"}); }},
        {"com.test.alpha",
         [] { return new TestOverlay("com.test.alpha", true, {"candidate_tag_queue", "tag_sender", "weather"}); }},
    });
    const std::vector<std::string> expected = {
        "com.test.alpha provide candidate_tag_queue", "com.test.alpha provide tag_sender", "com.test.alpha start",
        "com.test.zeta provide collect_id",          "com.test.zeta provide backend",     "com.test.zeta start",
    };
    // Settings reloads are left out, so the comparison covers the hand-over alone.
    std::vector<std::string> handed;
    for (const auto& call : calls()) {
        if (call.find(" reload ") == std::string::npos) handed.push_back(call);
    }
    EXPECT_EQ(handed, expected);

    TestOverlay& alpha = *made().at("com.test.alpha");
    TestOverlay& zeta = *made().at("com.test.zeta");
    EXPECT_EQ(alpha.queue, &renderer->candidate_tags());
    // The overlay casts the untyped pointer straight to the sender interface, so the renderer must
    // pass the address of that base and not simply its own, which may differ when a class has
    // several bases.
    EXPECT_EQ(alpha.tag_sender, static_cast<CandidateTagSenderIface*>(renderer.get()));
    EXPECT_EQ(zeta.collect_id, kCollectionId);
    EXPECT_EQ(zeta.backend, backend_);
    // Plug-in layers start visible.
    EXPECT_TRUE(renderer->is_layer_visible("com.test.zeta"));
}

// Keys a to f give the slots the same order as the list, so a's overlay is filed first and b's
// comes second with the same id. The others offer an upper-case id, an id with a path, a null and
// an exception; none of them stops the renderer from being built.
TEST_F(OverlayRendererTest, PluginOverlaysWithBadOrTakenIdsOrFailingFactoriesAreRefused) {
    auto renderer = make_renderer({
        {"a", [] { return new TestOverlay("com.test.ok", false); }},
        {"b", [] { return new TestOverlay("com.test.ok", true); }},
        {"c", [] { return new TestOverlay("Com.Test.Upper", false); }},
        {"d", [] { return new TestOverlay("com.test/../escape", false); }},
        {"e", []() -> TestOverlay* { return nullptr; }},
        {"f", []() -> TestOverlay* { throw std::runtime_error("no memory"); }},
    });
    std::vector<std::string> ids;
    for (const auto& [id, overlay] : renderer->overlay_map()) {
        // rfind with position 0 matches only at the start of the string, so this tests for a
        // prefix.
        if (id.rfind("com.telmora.", 0) != 0) ids.push_back(id);  // the built-in overlays aside
    }
    EXPECT_EQ(ids, std::vector<std::string>{"com.test.ok"});
    // Overlay a is a layer and b is a tool, so this shows that the first one kept the id.
    EXPECT_FALSE(renderer->overlay_map().at("com.test.ok")->is_tool());
}

TEST_F(OverlayRendererTest, ToolsAndLayersChangeOnlyForKnownIds) {
    auto renderer = make_renderer({
        {"com.test.layer", [] { return new TestOverlay("com.test.layer", false); }},
        {"com.test.tool", [] { return new TestOverlay("com.test.tool", true); }},
    });
    // A built-in tool is active before one is chosen.
    EXPECT_EQ(renderer->active_tool_id(), "com.telmora.zoom_in");
    renderer->set_tool("com.test.tool");
    EXPECT_EQ(renderer->active_tool_id(), "com.test.tool");
    // An unknown id leaves the previous tool active instead of clearing the choice.
    renderer->set_tool("com.test.missing");
    EXPECT_EQ(renderer->active_tool_id(), "com.test.tool");

    // Tools have no layer visibility, so the request is ignored.
    renderer->set_layer_visible("com.test.tool", true);
    EXPECT_FALSE(renderer->is_layer_visible("com.test.tool"));
    renderer->set_layer_visible("com.test.layer", false);
    EXPECT_FALSE(renderer->is_layer_visible("com.test.layer"));

    auto added = std::make_shared<TestOverlay>("com.test.added", false);
    renderer->add_overlay(added);
    // An overlay added later starts hidden, unlike one that came through a plug-in factory.
    EXPECT_FALSE(renderer->is_layer_visible("com.test.added"));
    renderer->set_layer_visible("com.test.added", true);
    EXPECT_TRUE(renderer->is_layer_visible("com.test.added"));

    // While the edit flag is set, the reported id is this label and not an overlay's id, so it
    // must not be looked up in the overlay map.
    renderer->candidate_tags().edit = true;
    EXPECT_EQ(renderer->active_tool_id(), "Edit Tags");
}

TEST_F(OverlayRendererTest, KnobChangeDeselectsOnlyToolsThatAskForIt) {
    auto renderer = make_renderer({
        {"com.test.sticky", [] { return new TestOverlay("com.test.sticky", true); }},
        {"com.test.tagger",
         [] {
             auto* tool = new TestOverlay("com.test.tagger", true);
             tool->deselect = true;
             return tool;
         }},
    });
    // The answer follows the active tool, which is still the built-in default here.
    EXPECT_FALSE(renderer->deselect_on_knob_change());
    renderer->set_tool("com.test.sticky");
    EXPECT_FALSE(renderer->deselect_on_knob_change());
    renderer->set_tool("com.test.tagger");
    EXPECT_TRUE(renderer->deselect_on_knob_change());
}

// The frames run in order on one renderer, as in a real drag. The pan tool moves time by 2 s, so
// the shown 100 to 110 becomes a proposal of 102 to 112. That reaches the caller only when the
// mouse is released; before that it serves as a preview.
TEST_F(OverlayRendererTest, NewBoundsAreWrittenOnlyInTheReleaseFrame) {
    auto renderer = make_renderer({
        {"com.test.pan",
         [] {
             auto* tool = new TestOverlay("com.test.pan", true);
             tool->shift_time = 2.0;
             return tool;
         }},
    });
    renderer->set_tool("com.test.pan");
    const auto area = flat_area({64, 48});
    // These values differ from both the shown bounds and the proposal, so an early write cannot go
    // unnoticed.
    const PortalBounds untouched(1.0, 2.0, 3.0, 4.0, 5.0, 6.0);

    struct Frame {
        const char* name;
        bool with_mouse;
        bool pressed;
        bool released;
        bool with_new_bounds;
        bool written;
        int warp_source;
    };
    const Frame frames[] = {
        {"no new-bounds argument", true, true, false, false, false, OverlayRenderer::kNoPreview},
        {"no mouse", false, false, false, true, false, OverlayRenderer::kFromPsd},
        {"dragging", true, true, false, true, false, OverlayRenderer::kFromPsd},
        {"released", true, false, true, true, true, OverlayRenderer::kNoPreview},
    };
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        MouseState mouse;
        if (f.pressed) mouse.press(ImVec2(1.0f, 1.0f));
        mouse.set_released(f.released);
        PortalBounds spec_bounds = untouched;
        PortalBounds psd_bounds = untouched;
        MouseState* m = f.with_mouse ? &mouse : nullptr;
        renderer->render(area, m, f.with_new_bounds ? &spec_bounds : nullptr);
        // Both views propose a region here. The PSD is drawn second and its proposal is the
        // latest, hence kFromPsd in the preview frames.
        renderer->render_psd(area, m, f.with_new_bounds ? &psd_bounds : nullptr);
        // The proposal builds on the area's bounds, not on what the caller's structure held before
        // the call.
        PortalBounds proposed = area->bounds;
        proposed.time_min += 2.0;
        proposed.time_max += 2.0;
        EXPECT_EQ(spec_bounds, f.written ? proposed : untouched);
        EXPECT_EQ(psd_bounds, f.written ? proposed : untouched);
        EXPECT_EQ(renderer->warp_source(), f.warp_source);
    }
}

// The mouse is released, so a proposal would be written in this frame. The caller's bounds stay as
// they were because the tool left the bounds it was given unchanged.
TEST_F(OverlayRendererTest, ToolThatProposesNothingNeverWarps) {
    auto renderer = make_renderer({{"com.test.idle", [] { return new TestOverlay("com.test.idle", true); }}});
    renderer->set_tool("com.test.idle");
    const auto area = flat_area({32, 32});
    MouseState mouse;
    mouse.set_released(true);
    PortalBounds bounds(1.0, 2.0, 3.0, 4.0, 5.0, 6.0);
    const PortalBounds before = bounds;
    renderer->render(area, &mouse, &bounds);
    renderer->render_psd(area, &mouse, &bounds);
    EXPECT_EQ(bounds, before);
    EXPECT_EQ(renderer->warp_source(), OverlayRenderer::kNoPreview);
}

TEST_F(OverlayRendererTest, EditFlagKeepsTheToolOutOfBothViews) {
    auto renderer = make_renderer({
        {"com.test.pan",
         [] {
             auto* tool = new TestOverlay("com.test.pan", true);
             tool->shift_time = 1.0;
             tool->paint = cv::Scalar(1, 2, 3, 4);
             return tool;
         }},
    });
    renderer->set_tool("com.test.pan");
    // The candidate must be in the queue before the first render, because a render with an empty
    // queue drops the flag, as the end of this test shows.
    renderer->candidate_tags().edit = true;
    // The flag holds only while candidates wait.
    renderer->candidate_tags().push(std::make_shared<CandidateTag>());
    const auto area = flat_area({32, 32});
    MouseState mouse;
    mouse.set_released(true);
    PortalBounds bounds = area->bounds;
    renderer->render(area, &mouse, &bounds);
    renderer->render_psd(area, &mouse, &bounds);
    EXPECT_EQ(bounds, area->bounds);
    // The tool is not called at all, rather than called with its drawing thrown away.
    EXPECT_EQ(made().at("com.test.pan")->spec_draws, 0);
    EXPECT_EQ(made().at("com.test.pan")->psd_draws, 0);
    EXPECT_TRUE(renderer->candidate_tags().edit);

    renderer->candidate_tags().tags.clear();
    renderer->render(area, &mouse, &bounds);
    EXPECT_FALSE(renderer->candidate_tags().edit);
}

// Each channel is decided by itself, with no blending. In the first row the canvas has zero blue
// and green, so the picture's 200s stay, while its 255 replaces the third channel. The last row
// shows that alpha is copied like a colour: 6 replaces 255. A canvas therefore cannot paint a
// zero.
TEST_F(OverlayRendererTest, CanvasChannelsReplaceOnlyWhereNonZero) {
    struct Case {
        cv::Vec4b canvas;
        cv::Vec4b image;
        cv::Vec4b expected;
    };
    const Case cases[] = {
        {{0, 0, 255, 255}, {200, 200, 200, 255}, {200, 200, 255, 255}},
        {{0, 0, 0, 0}, {200, 200, 200, 255}, {200, 200, 200, 255}},
        {{9, 8, 7, 6}, {200, 200, 200, 255}, {9, 8, 7, 6}},
    };
    for (const Case& c : cases) {
        cv::Mat image(2, 2, CV_8UC4, cv::Scalar(c.image[0], c.image[1], c.image[2], c.image[3]));
        const cv::Mat canvas(2, 2, CV_8UC4, cv::Scalar(c.canvas[0], c.canvas[1], c.canvas[2], c.canvas[3]));
        draw_canvas_over(image, canvas);
        EXPECT_EQ(image.at<cv::Vec4b>(1, 1), c.expected);
    }
}

TEST_F(OverlayRendererTest, ToolDrawsAboveLayersAndHiddenLayersDrawNothing) {
    auto renderer = make_renderer({
        {"com.test.layer",
         [] {
             auto* layer = new TestOverlay("com.test.layer", false);
             layer->paint = cv::Scalar(10, 0, 30, 255);
             return layer;
         }},
        {"com.test.tool",
         [] {
             auto* tool = new TestOverlay("com.test.tool", true);
             tool->paint = cv::Scalar(0, 20, 40, 0);
             return tool;
         }},
    });
    renderer->set_tool("com.test.tool");
    const auto area = flat_area({16, 16});
    renderer->render(area, nullptr, nullptr);
    renderer->render_psd(area, nullptr, nullptr);
    // The 10 comes from the layer, the 20 from the tool, and the tool's 40 replaces the layer's
    // 30. The tool's zero alpha leaves the 255 below it.
    EXPECT_EQ(renderer->spec_image()->at<cv::Vec4b>(5, 5), cv::Vec4b(10, 20, 40, 255));
    EXPECT_EQ(renderer->psd_image()->at<cv::Vec4b>(5, 5), cv::Vec4b(10, 20, 40, 255));

    renderer->set_layer_visible("com.test.layer", false);
    renderer->set_tool("com.test.missing");
    renderer->render(area, nullptr, nullptr);
    // The count stays at the one draw from the first render, so a hidden layer is skipped and not
    // merely left out of the picture.
    EXPECT_EQ(made().at("com.test.layer")->spec_draws, 1);
}

// The broken overlay sorts before the painter, so its exception comes first and the painter must
// still get its turn in each frame.
TEST_F(OverlayRendererTest, ThrowingOverlayIsLoggedOnceAndTheFrameGoesOn) {
    auto renderer = make_renderer({
        {"com.test.broken",
         [] {
             auto* layer = new TestOverlay("com.test.broken", false);
             layer->throw_in_draw = true;
             layer->throw_in_reload = true;
             return layer;
         }},
        {"com.test.painter",
         [] {
             auto* layer = new TestOverlay("com.test.painter", false);
             layer->paint = cv::Scalar(1, 1, 1, 1);
             return layer;
         }},
    });
    // The logger name joins the backend's name, "Mock", to the collection id; it must match the
    // renderer's own name or the capture stays empty.
    test::ScopedLogCapture log("OverlayRenderer_Mock" + kCollectionId);
    const auto area = flat_area({8, 8});
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_NO_THROW(renderer->render(area, nullptr, nullptr));
        EXPECT_NO_THROW(renderer->render_psd(area, nullptr, nullptr));
        EXPECT_NO_THROW(renderer->reload_config());
    }
    EXPECT_EQ(made().at("com.test.painter")->spec_draws, 3);
    EXPECT_EQ(renderer->spec_image()->at<cv::Vec4b>(0, 0), cv::Vec4b(1, 1, 1, 1));
    const std::string text = log.text();
    // Failures are logged once per overlay and method, so three frames of failing in three methods
    // give three lines, not nine.
    for (const char* what : {"draw_spec", "draw_psd", "reload_config"}) {
        const std::string line = std::string("Overlay com.test.broken failed in ") + what;
        const auto first = text.find(line);
        EXPECT_NE(first, std::string::npos) << what;
        // The search resumes one character after the first hit. Had there been no hit, npos + 1
        // wraps to 0 and the whole text is searched again, so only the check above fails.
        EXPECT_EQ(text.find(line, first + 1), std::string::npos) << what;
    }
}

TEST_F(OverlayRendererTest, SettingsFilesAreNamedAfterTheIdsInTheSettingsFolder) {
    auto renderer = make_renderer({{"com.test.layer", [] { return new TestOverlay("com.test.layer", false); }}});
    // Drops the entries from construction, so that just the reload remains to be compared.
    calls().clear();
    renderer->reload_config();
    // The built-in overlays do not write to this list, so the one test overlay gives the one
    // entry.
    EXPECT_EQ(calls(), std::vector<std::string>{"com.test.layer reload com.test.layer.yaml"});
    EXPECT_TRUE(fs::is_directory(share_.path() / "plugins" / "explorer" / "overlay" / "config"));
}

TEST_F(OverlayRendererTest, SettingsFolderThatCannotBeMadeKeepsTheOverlaysAsTheyAre) {
    auto renderer = make_renderer({{"com.test.layer", [] { return new TestOverlay("com.test.layer", false); }}});
    // An ordinary file takes the place of the parent folder, so creating the settings folder
    // beneath it must fail, whatever the user's permissions.
    fs::remove_all(share_.path() / "plugins");
    {
        // The inner scope closes the stream, so the file is complete before the reload.
        std::ofstream blocker(share_.path() / "plugins");
        blocker << "a file where the folder should be";
    }
    calls().clear();
    EXPECT_NO_THROW(renderer->reload_config());
    // Without a folder no overlay is asked to reload, so none is given a path that cannot exist.
    EXPECT_TRUE(calls().empty());
}

TEST_F(OverlayRendererTest, OnlyKnownEdgeCodesAreNoted) {
    auto renderer = make_renderer({});
    // One reading stands for all six edges, since they start with the same time. It must be a
    // number: NaN is unequal to itself and would fail the comparisons below.
    const double before = renderer->clipped_edge_time(2);
    // Valid codes are 0 to 5, so these two lie just outside either end.
    for (int code : {6, -1}) renderer->note_clipped_edge(code);
    for (int code = 0; code < 6; ++code) EXPECT_EQ(renderer->clipped_edge_time(code), before);
    // Reading an unknown edge gives NaN, so the result can be told from a real time.
    EXPECT_TRUE(std::isnan(renderer->clipped_edge_time(6)));
}

TEST_F(OverlayRendererTest, CandidateTagsCarryTheRendererAndTheTool) {
    auto renderer = make_renderer({});
    const PortalBounds tagged(1.0, 2.0, 3.0, 4.0, 5.0, 6.0);
    const PortalBounds shown(0.0, 10.0, 0.0, 40.0, 0.0, 60.0);
    // Four rows by six columns, all set: the 24 non-zero pixels counted below.
    const cv::Mat mask(4, 6, CV_8UC1, cv::Scalar(255));
    renderer->send_candidate_tag(tagged, shown, 5, mask, 3, 1);
    ASSERT_EQ(renderer->candidate_tags().tags.size(), 1u);
    const auto& tag = *renderer->candidate_tags().tags.front();
    // A UUID in text form has 32 hex digits and 4 hyphens.
    EXPECT_EQ(tag.uuid.size(), 36u);
    EXPECT_EQ(tag.bounds, tagged);
    EXPECT_EQ(tag.view_bounds, shown);
    EXPECT_EQ(tag.time_direction, 5);
    // A copy: the tool may reuse its matrix.
    EXPECT_NE(tag.mask.data, mask.data);
    // Comparing the data pointers above matters because copying a cv::Mat only shares its pixels;
    // this count shows that the separate copy also has the content.
    EXPECT_EQ(cv::countNonZero(tag.mask), 24);
    EXPECT_EQ(tag.primary_id, 3);
    EXPECT_EQ(tag.secondary_id, 1);
    EXPECT_EQ(tag.backend, "Mock");
    EXPECT_EQ(tag.collect_id, kCollectionId);
    // A new candidate arrives selected and without a description.
    EXPECT_TRUE(tag.selected);
    EXPECT_TRUE(tag.description.empty());
}

TEST_F(OverlayRendererTest, MarkerPluginFillsTheMiddleNinthOfBothPictures) {
    // The loader is declared before the renderer and so is destroyed after it, which keeps it in
    // place for as long as overlays made by its factories are in use.
    PluginFactories loader;
    const auto report = loader.scan_overlay_plugin_dir(TELMORA_TEST_PLUGINS_DIR);
    ASSERT_EQ(loader.factories().size(), 1u);
    OverlayRenderer renderer(backend_, collection_, nullptr, loader.factories());
    // The picture is 90 wide and 60 high, so its middle ninth covers columns 30 to 59 and rows 20
    // to 39.
    const auto area = flat_area({90, 60});
    renderer.render(area, nullptr, nullptr);
    renderer.render_psd(area, nullptr, nullptr);
    for (cv::Mat* image : {renderer.spec_image(), renderer.psd_image()}) {
        const cv::Vec4b marker(250, 10, 240, 255);
        // The probes are the centre at row 30, column 45, and the first corner at row 20, column
        // 30. Row 19 and column 60 lie just outside the marker.
        EXPECT_EQ(image->at<cv::Vec4b>(image->rows / 2, image->cols / 2), marker);
        EXPECT_EQ(image->at<cv::Vec4b>(image->rows / 3, image->cols / 3), marker);
        EXPECT_NE(image->at<cv::Vec4b>(image->rows / 3 - 1, image->cols / 2), marker);
        EXPECT_NE(image->at<cv::Vec4b>(image->rows / 2, 2 * image->cols / 3), marker);
    }
}

// ---- the preview warp ----

struct WarpCase {
    const char* name;
    bool psd;
    std::int32_t direction;
    // The 2 by 3 affine matrix row by row: x scale, x shear and x offset, then y shear, y scale
    // and y offset, in pixels.
    std::array<float, 6> expected;
};

// Test output then shows the case's name instead of the raw bytes of the struct.
void PrintTo(const WarpCase& c, std::ostream* os) { *os << c.name; }

class ViewWarp : public testing::TestWithParam<WarpCase> {};

TEST_P(ViewWarp, StretchesTheProposedRegionOverThePicture) {
    const WarpCase& c = GetParam();
    const PortalBounds shown(0.0, 10.0, 0.0, 100.0, 0.0, 50.0);
    // Half of the shown time gives a scale of 2. Two fifths of the frequency range and two fifths
    // of the level range each give 2.5.
    const PortalBounds proposed(2.0, 7.0, 20.0, 60.0, 10.0, 30.0);
    const cv::Size size(200, 100);
    const cv::Mat m = c.psd ? psd_warp(shown, proposed, c.direction, size)
                            : spectrogram_warp(shown, proposed, c.direction, size);
    // at<float> reads the memory as floats without converting, so the element type has to be right
    // before the loop.
    ASSERT_EQ(m.type(), CV_32F);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.at<float>(i / 3, i % 3), c.expected[i], 1e-3) << i;
}

// Each offset is minus the region's first pixel times the scale. In the first case frequency 20 of
// 100 lies at column 40 of 200, giving -100, and time 2 of 10 at row 20, giving -40. With time
// descending, the region starts at 7, which is row 30, giving -60. In the vertical PSD high levels
// are at the top, so level 30 of 50 is row 40, giving -100.
INSTANTIATE_TEST_SUITE_P(
    Orientations, ViewWarp,
    testing::Values(WarpCase{"VerticalAscending", false, 0, {2.5f, 0, -100, 0, 2, -40}},
                    WarpCase{"Horizontal", false, 1, {2, 0, -80, 0, 2.5f, -50}},
                    WarpCase{"VerticalTimeDescending", false, 2, {2.5f, 0, -100, 0, 2, -60}},
                    WarpCase{"VerticalFreqDescending", false, 4, {2.5f, 0, -200, 0, 2, -40}},
                    WarpCase{"HorizontalFreqDescending", false, 5, {2, 0, -80, 0, 2.5f, -100}},
                    WarpCase{"PsdVertical", true, 0, {2.5f, 0, -100, 0, 2.5f, -100}},
                    WarpCase{"PsdHorizontal", true, 1, {2.5f, 0, -100, 0, 2.5f, -50}}),
    [](const testing::TestParamInfo<WarpCase>& info) { return std::string(info.param.name); });

// The shown time range has no width, so no scale can be worked out from it; the warp then leaves
// the picture as it is, whatever region is proposed.
TEST(ViewWarpDegenerate, ZeroWidthShownRangeGivesIdentity) {
    const PortalBounds flat(5.0, 5.0, 0.0, 100.0, 0.0, 50.0);
    const cv::Mat m = spectrogram_warp(flat, PortalBounds(1, 2, 3, 4, 5, 6), 0, cv::Size(10, 10));
    // The comparison yields a mask that is non-zero where elements differ, so a count of 0 means
    // an exact match.
    EXPECT_EQ(cv::countNonZero(m != cv::Mat::eye(2, 3, CV_32F)), 0);
}

}  // namespace
}  // namespace telmora
