// The candidate review's raw-data panel over a collection with raw data, driven with the
// mouse in a headless frame: its method list, the popups Start opens when it refuses a
// run, and a run it starts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "client/backends/local_backend_client.h"
#include "client/frontend/iq_proc_sinks/iq_proc_handler.h"
#include "client/frontend/iq_proc_sinks/natural_audio_proc.h"
#include "client/frontend/iq_proc_sinks/noop_file_proc.h"
#include "client/overlays/candidate_tag_review.h"
#include "client/overlays/overlay_renderer.h"
#include "client/overlays/raw_data_panel.h"
#include "common/config.h"
#include "tests/support/backend_waits.h"
#include "tests/support/engine_iq_collection.h"
#include "tests/support/file_contents.h"
#include "tests/support/headless_imgui.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

// Draws the review of one renderer in a fixed window and moves a pretend mouse over it.
class ReviewDriver {
public:
    explicit ReviewDriver(OverlayRenderer& renderer) : renderer_(renderer) {}

    void frame(ImVec2 mouse = ImVec2(-1.0f, -1.0f), bool down = false) {
        ImGui::GetIO().MousePos = mouse;
        ImGui::GetIO().MouseDown[0] = down;
        gui_.new_frame(1.0f / 60.0f);
        gui_.begin_window("Review", ImVec2(800.0f, 400.0f));
        show_candidate_tags(renderer_);
        ImGui::End();
        gui_.end_frame();
    }

    // The item's ID as the review window names it.
    static ImGuiID review_id(const char* label) { return ImGui::FindWindowByName("Review")->GetID(label); }

    // Scans the band y0..y1 of the display for the point where `id()` is hovered.
    std::optional<ImVec2> find(const std::function<ImGuiID()>& id, float y0, float y1) {
        for (float y = y0; y < y1; y += 3.0f) {
            for (float x = 2.0f; x < 800.0f; x += 6.0f) {
                frame(ImVec2(x, y));
                if (GImGui->HoveredId != 0 && GImGui->HoveredId == id()) return ImVec2(x, y);
            }
        }
        return std::nullopt;
    }

    // Titles of the popups open after the last frame.
    static std::vector<std::string> open_popups() {
        std::vector<std::string> titles;
        for (const ImGuiPopupData& popup : GImGui->OpenPopupStack) {
            if (popup.Window != nullptr) titles.emplace_back(popup.Window->Name);
        }
        return titles;
    }

    void click(ImVec2 at) {
        frame(at);
        frame(at, true);
        frame(at);
    }

private:
    OverlayRenderer& renderer_;
    test::HeadlessImGui gui_;
};

class RawDataPanelTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        test::register_test_loggers();
        work_ = std::make_unique<test::TempDir>();
        made_ = test::write_engine_iq_collection(work_->path() / "work", work_->path() / "data" / "public",
                                                 test::EngineIQCollectionSpec{});
    }
    static void TearDownTestSuite() { work_.reset(); }

    void SetUp() override {
        ::setenv("TELMORA_SHARE", share_.path().c_str(), 1);
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        Config::create_instance();
        client_ = test::open_local_collection(work_->path() / "data", made_.basename);
        make_renderer();
    }
    void make_renderer() {
        renderer_.reset();
        renderer_ = std::make_unique<OverlayRenderer>(client_, client_->get_loaded_collection(made_.basename),
                                                      nullptr);
        // As the portal does once its renderer is built: the sinks get their settings files.
        renderer_->reload_config();
    }
    void TearDown() override {
        renderer_.reset();
        client_.reset();
        Config::release_instance();
        ::unsetenv("TELMORA_SHARE");
    }

    static inline std::unique_ptr<test::TempDir> work_;
    static inline test::EngineIQCollection made_;
    test::TempDir share_;
    test::TempDir out_;
    std::shared_ptr<LocalBackendClient> client_;
    std::unique_ptr<OverlayRenderer> renderer_;
};

// The picker's way to a folder, as a user clicks it: up to the root, then down.
void pick_folder(gui::DirectoryPicker& picker, const std::filesystem::path& folder) {
    while (picker.current_directory().has_relative_path()) picker.go_up();
    for (const auto& part : folder.relative_path()) picker.enter(part.string());
    picker.confirm();
}

TEST_F(RawDataPanelTest, ListsTheMethodsByNameAndRunsTheChosenOneIntoTheChosenFolder) {
    const auto handler = renderer_->iq_proc_handler();
    ASSERT_NE(handler, nullptr) << "the collection has raw data";
    ASSERT_EQ(handler->num_procs(), 2u);

    auto candidate = std::make_shared<CandidateTag>();
    candidate->uuid = "raw-data-candidate";
    candidate->bounds = PortalBounds(made_.start_seconds + 1.0, made_.start_seconds + 2.0,
                                     made_.tone_channel_centre_hz - 4000.0, made_.tone_channel_centre_hz + 4000.0,
                                     0.0, 0.0);
    candidate->selected = false;
    renderer_->candidate_tags().push(candidate);

    ReviewDriver review(*renderer_);
    review.frame();
    ASSERT_NE(ImGui::FindWindowByName("Review"), nullptr);

    // Every processor is an item of the open method list, under its name.
    const auto combo = review.find([] { return ReviewDriver::review_id("Method##demodulation"); }, 0.0f, 150.0f);
    ASSERT_TRUE(combo.has_value()) << "no method list";
    review.click(*combo);
    const ImGuiWindow* list = ImGui::FindWindowByName("##Combo_00");
    ASSERT_NE(list, nullptr) << "the method list did not open";
    const struct {
        const char* id;
        const char* name;
    } methods[] = {{NaturalAudioProc::kId, "Natural Audio"}, {NoopFileProc::kId, "No-op to File"}};
    std::optional<ImVec2> noop_file;
    for (std::size_t i = 0; i < handler->num_procs(); ++i) {
        ASSERT_EQ(handler->proc_id(i), methods[i].id);
        const auto item = review.find(
            [&] {
                const int n = static_cast<int>(i);
                const ImGuiID seed = ImHashData(&n, sizeof n, ImGui::FindWindowByName("##Combo_00")->ID);
                return ImHashStr(methods[i].name, 0, seed);
            },
            combo->y, combo->y + 150.0f);
        EXPECT_TRUE(item.has_value()) << methods[i].name << " is not listed";
        if (item && handler->proc_id(i) == NoopFileProc::kId) noop_file = item;
    }
    ASSERT_TRUE(noop_file.has_value());
    review.click(*noop_file);

    // A method that writes files shows where, and the folder chosen there is kept.
    const auto choose = review.find([] { return ReviewDriver::review_id("Choose folder##iq_output"); }, 0.0f, 200.0f);
    ASSERT_TRUE(choose.has_value()) << "no folder choice for the file method";
    review.click(*choose);
    review.frame();
    FileSink& sink = handler->file_sink();
    ASSERT_TRUE(sink.output_folder_picker().is_open());
    pick_folder(sink.output_folder_picker(), out_.path());
    review.frame();
    EXPECT_EQ(sink.settings().output_dir, out_.path().string());
    const std::string settings_file = sink.settings().settings_path;
    ASSERT_FALSE(settings_file.empty());
    EXPECT_NE(test::read_file_text(settings_file).find("output_dir: " + out_.path().string()), std::string::npos)
        << test::read_file_text(settings_file);

    const auto start = review.find([] { return ReviewDriver::review_id("Start##demodulation"); }, 0.0f, 150.0f);
    ASSERT_TRUE(start.has_value()) << "no Start button";
    candidate->selected = true;
    renderer_->candidate_tags().selected_count = 1;
    review.click(*start);
    EXPECT_TRUE(test::wait_until([&] { return handler->state() != IQProcHandler::kNoRun; })) << "no run started";
    EXPECT_TRUE(test::wait_until([&] { return handler->state() >= IQProcHandler::kSucceeded; }));
    EXPECT_EQ(handler->state(), IQProcHandler::kSucceeded) << handler->error_text();
    EXPECT_EQ(handler->active_sink(), &handler->file_sink()) << "the chosen method ran";
    review.frame();
    const ImGuiWindow* popup = ImGui::FindWindowByName("Processing Raw Data");
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->Active) << "the progress popup is shown";
    EXPECT_FALSE(std::filesystem::is_empty(out_.path())) << "the files went to the chosen folder";

    // The next portal of the collection writes there too.
    make_renderer();
    EXPECT_EQ(renderer_->iq_proc_handler()->file_sink().settings().output_dir, out_.path().string());
}

TEST_F(RawDataPanelTest, StartRefusesWithAPopupOrOpensTheProgress) {
    struct Case {
        const char* name;
        bool selected;
        // Audible range the run's estimate uses: a range of 0.01 Hz makes any region need more
        // memory than a machine has.
        float audible_max;
        PortalBounds bounds;
        const char* popup;
        const char* text;
    };
    const double t0 = made_.start_seconds;
    const double fc = made_.tone_channel_centre_hz;
    const PortalBounds tone(t0 + 1.0, t0 + 2.0, fc - 4000.0, fc + 4000.0, 0.0, 0.0);
    // Far above the recorded band: no tiles to assemble, but 3 s of 300 kHz play for 90 s.
    const PortalBounds long_audio(t0, t0 + 3.0, fc + 1e6, fc + 1.3e6, 0.0, 0.0);
    const std::vector<Case> cases = {
        {"nothing selected", false, 10000.0f, tone, "No Tag Selected", "No tag selected for demodulation."},
        {"not enough memory", true, 20.01f, tone, "Not Enough Memory",
         "Not enough memory (RAM) available to demodulate tag."},
        {"too much data", true, 10000.0f, long_audio, "Too Much Data", "Too much data required to demodulate tag."},
        {"accepted", true, 10000.0f, tone, kRawDataPopup, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config::update_without_write(
            [&](ConfigStruct& config) { config.client.portal.audible_range.max = c.audible_max; });
        make_renderer();
        const auto handler = renderer_->iq_proc_handler();
        ASSERT_NE(handler, nullptr);
        // The handler logs each request as the panel hands it over, on the panel's thread.
        test::ScopedLogCapture handler_log("IQProcHandler_" + made_.basename);
        test::TempDir out;
        handler->file_sink().set_output_dir(out.path().string());
        auto candidate = std::make_shared<CandidateTag>();
        candidate->uuid = c.name;
        candidate->bounds = c.bounds;
        candidate->selected = c.selected;
        renderer_->candidate_tags().push(candidate);

        ReviewDriver review(*renderer_);
        review.frame();
        const auto start = review.find([] { return ReviewDriver::review_id("Start##demodulation"); }, 0.0f, 150.0f);
        ASSERT_TRUE(start.has_value()) << "no Start button";
        review.click(*start);
        review.frame();
        EXPECT_EQ(ReviewDriver::open_popups(), std::vector<std::string>{c.popup});
        EXPECT_EQ(handler_log.contains("request_proc"), c.text == nullptr) << "a run is requested only when accepted";

        if (c.text == nullptr) {
            EXPECT_TRUE(test::wait_until([&] { return handler->state() >= IQProcHandler::kSucceeded; }))
                << "no run ended";
            EXPECT_EQ(handler->state(), IQProcHandler::kSucceeded) << handler->error_text();
        } else {
            // The popup says why, and OK closes it.
            const ImGuiWindow* popup = ImGui::FindWindowByName(c.popup);
            ASSERT_NE(popup, nullptr);
            EXPECT_TRUE(popup->Active);
            // The popup's text is the refusal's.
            const auto refusal = raw_data_refusal(*handler, c.selected ? &c.bounds : nullptr);
            ASSERT_TRUE(refusal.has_value());
            EXPECT_STREQ(refusal->popup, c.popup);
            EXPECT_STREQ(refusal->text, c.text);
            const auto ok = review.find([&] { return ImGui::FindWindowByName(c.popup)->GetID("OK"); }, 0.0f, 600.0f);
            ASSERT_TRUE(ok.has_value()) << "no OK button";
            review.click(*ok);
            review.frame();
            EXPECT_TRUE(ReviewDriver::open_popups().empty()) << "OK left the popup open";
            // Nothing was requested, so no run starts and no file is written.
            EXPECT_FALSE(handler_log.contains("request_proc")) << handler_log.text();
            EXPECT_EQ(handler->state(), IQProcHandler::kNoRun);
            EXPECT_TRUE(std::filesystem::is_empty(out.path()));
        }
        renderer_.reset();
    }
}

}  // namespace
}  // namespace telmora
