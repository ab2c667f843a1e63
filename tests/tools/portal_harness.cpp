// Shows one portal of a collection in a window set up like the viewer's, for view tests,
// screenshots and frame timing under Xvfb:
//   portal_harness --collection DIR [--after-frames N] [--screenshot FILE] [--size 1280x800]
//                  [--time-direction N] [--colormap N] [--script FILE] [--trace-mouse]
//                  [--pan-frames K] [--tool ID] [--accept] [--bounds T0,T1,F0,F1,P0,P1]
//                  [--dump-views P] [--export-view FILE]
// DIR is a data directory whose public folder holds the collection (read without hash
// checks); overlay plug-ins are loaded once from the share directory. Frames count from
// the first frame that draws both pictures; after frame N the back buffer is written to
// FILE (PNG) and the program exits 0. No pictures within 60 s: a message and exit 1.
//
// Script lines act before that frame (tests/support/harness_script.h): "FRAME
// move|press|release X,Y [shift]", "FRAME mpress|mrelease X,Y" (middle button), "FRAME
// wheel X,Y STEPS [shift|ctrl]" (positive zooms in), "FRAME dblclick X,Y", "FRAME key
// NAME" (Home, Left, Right, Up, Down, Plus, Minus, Backspace); X,Y are window pixels,
// or "spec:FX,FY" / "psd:FX,FY" fractions of a picture as the last frame drew it.
// --trace-bounds prints "bounds frame=N T0 T1 F0 F1 P0 P1" every frame; --trace-readout
// "readout frame=N view=spec time=T freq=F power=P" ("view=psd freq=F power=P") every
// frame the mouse is over a view, and "measure frame=N dt=S df=HZ drift=HZ_S" every
// frame a measuring box is shown (power "nan" where no data is drawn).
// Prints once "layout=stacked|side_by_side spec=X,Y,W,H psd=X,Y,W,H content=X,Y,W,H" (the
// last the window's content region, where the portal must fit); with --trace-mouse
// after each frame "mouse frame=F owner=spec|psd|none pressed=0|1 released=0|1"; at the
// end "frames=N p50_ms=... p95_ms=... max_ms=..." (wall time of a frame up to its swap).
// --pan-frames K: from frame 30 on, the view shows half the collection's time range and
// each of K frames requests it moved by 1 % of its span (turning at the ends), as the
// application requests bounds; the timing then covers those K frames.
//
// --tool ID makes that overlay the active tool; --bounds is an application request made
// before the first frame; --accept hands the candidates made by the script's release to
// the portal's tag-accept handler and keeps drawing until their saves end; --dump-views P
// writes the renderer's pictures as P_spec.png and P_psd.png after the last frame, and
// --export-view FILE the view through "Export view" (then it prints "export_view FILE").
// Numbers are printed with 17 significant digits: "view_size W H" (spectrogram view),
// "view_bounds ..." (at the script's press, else at the end), "drag_rect X Y W H",
// "drag_rect_to_bounds ...", "bounds_after_release ..." (six values each: time, frequency
// and power minimum and maximum), "tag_saved uuid=U" or "tag_failed uuid=U reason=...",
// "tags_listed N" (tags of the collection when it opened) and "tag_boxes_drawn N" (boxes
// the tag box layer drew in the last frame).
// Raw data: --tag T0,T1,F0,F1 adds a selected candidate of that region (seconds since the
// epoch, Hz) as the manual tag tool does; --raw-process ID then runs what the raw-data
// panel's Start runs for it with that processor (memory and length checked first) and
// shows the "Processing Raw Data" popup. When the run ends, or after --wait-iq S (60),
// it prints "iq: state=S sink=ID error=TEXT"; --after-frames (optional with --raw-process)
// then count from there, and an audio run also waits, within --wait-iq, until the sink's
// display has drawn its pictures. At the end it prints "file: PATH" (file sink) or
// "audio: length=L display_has_data=0|1"; the exit status is 0 only for state 2.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cxxopts.hpp>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/backends/local_backend_client.h"
#include "client/overlays/drag_rect_bounds.h"
#include "client/frontend/iq_proc_sinks/file_sink_naming.h"
#include "client/frontend/iq_proc_sinks/iq_proc_handler.h"
#include "client/overlays/plugin_factories.h"
#include "client/overlays/tag_bbox_layer.h"
#include "client/overlays/raw_data_panel.h"
#include "client/portal/spectral_portal.h"
#include "common/config.h"
#include "common/gui/imgui_utils.h"
#include "common/logging.h"
#include "common/whole_number.h"
#include "tests/support/draw_data_images.h"
#include "tests/support/harness_script.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/wait_until.h"

namespace fs = std::filesystem;
using namespace telmora;
using Clock = std::chrono::steady_clock;

namespace {

// The listing and the load of a collection on the local disk end well within this.
constexpr std::chrono::seconds kLoadLimit{30};

constexpr auto kPictureWait = std::chrono::seconds(60);
constexpr int kPanStartFrame = 30;

cv::Size parse_size(const std::string& text) {
    const auto x = text.find('x');
    try {
        if (x == std::string::npos) throw std::invalid_argument("no x");
        return {std::stoi(text.substr(0, x)), std::stoi(text.substr(x + 1))};
    } catch (const std::exception&) {
        throw std::runtime_error(fmt::format("--size needs WIDTHxHEIGHT, not {}", text));
    }
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

std::string rect_text(const test::ScreenRect& r) {
    return fmt::format("{},{},{},{}", static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                       static_cast<int>(r.height));
}

// The back buffer as an image, top row first.
bool write_screenshot(const std::string& path, int width, int height) {
    cv::Mat rgba(height, width, CV_8UC4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
    cv::Mat flipped;
    cv::flip(rgba, flipped, 0);
    cv::Mat bgr;
    cv::cvtColor(flipped, bgr, cv::COLOR_RGBA2BGR);
    return cv::imwrite(path, bgr);
}

std::shared_ptr<LocalBackendClient> open_backend(const fs::path& directory) {
    LocalBackendConfig config;
    config.name = "Harness";
    config.data_directory = directory.string();
    config.check_data_hash = false;
    auto backend = std::make_shared<LocalBackendClient>(std::make_shared<test::MockAuthenticator>("Harness"), config);
    backend->query_tmcs();
    if (test::wait_while([&] { return backend->get_query_state(); }, BaseBackendClient::kQueryRunning, kLoadLimit) !=
        BaseBackendClient::kQueryDone) {
        throw std::runtime_error(fmt::format("collections in {} cannot be listed: {}", directory.string(),
                                             backend->get_query_error()));
    }
    const auto collections = backend->get_collections();
    if (collections.empty()) throw std::runtime_error(fmt::format("no collection in {}", directory.string()));
    const std::string id = collections.begin()->first;
    if (!backend->load_collection(std::make_shared<CollectionROI>(id, PortalBounds()))) {
        throw std::runtime_error(fmt::format("collection {} cannot be loaded", id));
    }
    if (!test::wait_until([&] { return backend->get_load_state() == BaseBackendClient::kLoadFinished; }, kLoadLimit)) {
        throw std::runtime_error(fmt::format("collection {} did not load", id));
    }
    return backend;
}

struct Options {
    fs::path collection;
    int after_frames = 0;
    std::string screenshot;
    cv::Size size{1280, 800};
    std::optional<int> time_direction;
    std::optional<int> colormap;
    std::multimap<int, test::ScriptAction> script;
    bool trace_mouse = false;
    bool trace_bounds = false;
    bool trace_readout = false;
    int pan_frames = 0;
    std::string tool;
    bool accept = false;
    std::optional<PortalBounds> bounds;
    std::string dump_views;
    std::string export_view;
    std::optional<PortalBounds> tag;
    std::string raw_process;
    double wait_iq_seconds = 60.0;
};

// The comma-separated numbers of an option; empty when any part is not wholly a number.
std::vector<double> parse_numbers(const std::string& text) {
    std::vector<double> values;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        const std::optional<double> value =
            whole_double(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!value) return {};
        values.push_back(*value);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return values;
}

PortalBounds parse_tag(const std::string& text) {
    const std::vector<double> values = parse_numbers(text);
    if (values.size() != 4) throw std::runtime_error(fmt::format("--tag needs T0,T1,F0,F1, not {}", text));
    return PortalBounds(values[0], values[1], values[2], values[3], 0.0, 0.0);
}

// The raw-data run of --raw-process: started with the first pictures, shown in the
// progress popup every frame, reported once when it ends.
class RawProcessRun {
public:
    RawProcessRun(const Options& options, SpectralPortal& portal) : options_(options), portal_(portal) {}

    bool wanted() const { return !options_.raw_process.empty(); }
    bool reported() const { return reported_; }
    // Reported, and for audio the sink's display shown in a frame already drawn (or the
    // wait is over).
    bool settled() const { return reported_ && (!waits_for_display_ || display_frames_ >= 2 || late()); }
    bool succeeded() const { return state_ == IQProcHandler::kSucceeded; }

    // False (after a message) when the run cannot start.
    bool start() {
        handler_ = portal_.renderer().iq_proc_handler();
        if (!handler_) return fail("the collection has no raw data");
        if (!options_.tag) return fail("--raw-process needs --tag");
        const std::string refusal = request_raw_data_run(*handler_, *options_.tag, options_.raw_process);
        if (!refusal.empty()) return fail(refusal);
        started_ = Clock::now();
        popup_open_ = true;
        return true;
    }

    // Draws the popup; true in the frame the outcome was printed.
    bool frame() {
        if (!handler_) return false;
        if (popup_open_) {
            ImGui::OpenPopup(kRawDataPopup);
            popup_open_ = false;
        }
        draw_raw_data_popup(*handler_);
        if (reported_) {
            if (waits_for_display_ && handler_->audio_sink().display_has_data()) ++display_frames_;
            return false;
        }
        const std::int32_t state = handler_->state();
        // The handler is fresh, so any outcome is this request's.
        const bool ended = state == IQProcHandler::kSucceeded || state == IQProcHandler::kFailed;
        if (!ended && !late()) return false;
        state_ = state;
        SinkBase* sink = handler_->active_sink();
        waits_for_display_ = state == IQProcHandler::kSucceeded && sink == &handler_->audio_sink();
        std::cout << fmt::format("iq: state={} sink={} error={}", state, sink != nullptr ? sink->id() : "",
                                 handler_->error_text())
                  << std::endl;
        reported_ = true;
        return true;
    }

    void print_outcome() const {
        if (!handler_ || state_ != IQProcHandler::kSucceeded) return;
        SinkBase* sink = handler_->active_sink();
        if (sink == &handler_->file_sink()) {
            const FileSink::Settings s = handler_->file_sink().settings();
            const fs::path dir = resolve_output_dir(s.output_dir, Config::share_path());
            const std::string name = s.filetype == "cf32"
                                         ? fmt::format("{}.2chan.cf32_{}", s.file_name, s.byte_order == 0 ? "be" : "le")
                                         : s.file_name + ".sigmf-data";
            std::cout << "file: " << (dir / name).string() << std::endl;
        } else if (sink == &handler_->audio_sink()) {
            std::cout << fmt::format("audio: length={} display_has_data={}", handler_->audio_sink().length(),
                                     handler_->audio_sink().display_has_data() ? 1 : 0)
                      << std::endl;
        }
    }

private:
    bool late() const {
        return std::chrono::duration<double>(Clock::now() - started_).count() > options_.wait_iq_seconds;
    }

    bool fail(const std::string& why) {
        std::cout << "iq: state=3 sink= error=" << why << std::endl;
        reported_ = true;
        state_ = IQProcHandler::kFailed;
        return false;
    }

    const Options& options_;
    SpectralPortal& portal_;
    std::shared_ptr<IQProcHandler> handler_;
    Clock::time_point started_;
    bool popup_open_ = false;
    bool reported_ = false;
    bool waits_for_display_ = false;
    int display_frames_ = 0;  // frames drawn after the report while the display had data
    std::int32_t state_ = IQProcHandler::kNoRun;
};

std::string bounds_text(const PortalBounds& b) {
    return fmt::format("{:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g}", b.time_min, b.time_max, b.freq_min,
                       b.freq_max, b.power_min, b.power_max);
}

PortalBounds parse_bounds(const std::string& text) {
    const std::vector<double> values = parse_numbers(text);
    if (values.size() != 6) throw std::runtime_error(fmt::format("--bounds needs T0,T1,F0,F1,P0,P1, not {}", text));
    return PortalBounds(values[0], values[1], values[2], values[3], values[4], values[5]);
}

// What the tag flags follow across frames: the gesture of the script and the saves it
// starts.
struct TagRun {
    std::optional<PortalBounds> view_at_press;
    int release_frame = -1;
    std::vector<std::string> accepted;  // uuids waiting for their outcome
    bool reported_view = false;
};

// The candidates the release made go to the accept handler, copies each.
void accept_candidates(SpectralPortal& portal, TagRun& run) {
    std::vector<std::shared_ptr<CandidateTag>> candidates;
    {
        std::lock_guard lock(portal.renderer().candidate_tags().mutex);
        candidates.assign(portal.renderer().candidate_tags().tags.begin(),
                          portal.renderer().candidate_tags().tags.end());
    }
    for (const auto& candidate : candidates) {
        portal.accept_handler().accept(candidate);
        run.accepted.push_back(candidate->uuid);
    }
}

// Prints the outcome of every finished save; true when none is left.
bool report_saves(SpectralPortal& portal, TagRun& run) {
    for (auto it = run.accepted.begin(); it != run.accepted.end();) {
        const auto outcome = portal.accept_handler().outcome(*it);
        if (!outcome) {
            ++it;
            continue;
        }
        if (outcome->empty()) {
            std::cout << "tag_saved uuid=" << *it << std::endl;
        } else {
            std::cout << "tag_failed uuid=" << *it << " reason=" << *outcome << std::endl;
        }
        it = run.accepted.erase(it);
    }
    return run.accepted.empty();
}

void dump_views(SpectralPortal& portal, const std::string& prefix) {
    const std::pair<const char*, cv::Mat*> views[] = {{"_spec.png", portal.renderer().spec_image()},
                                                      {"_psd.png", portal.renderer().psd_image()}};
    for (const auto& [suffix, image] : views) {
        if (image == nullptr || image->empty()) continue;
        cv::Mat bgr;
        cv::cvtColor(*image, bgr, cv::COLOR_RGBA2BGR);
        if (!cv::imwrite(prefix + suffix, bgr)) std::cerr << "error: " << prefix << suffix << " cannot be written\n";
    }
}

// The gestures' traces of one frame.
void trace_gestures(SpectralPortal& portal, int frame, const Options& options) {
    if (options.trace_bounds) std::cout << fmt::format("bounds frame={} ", frame) << bounds_text(portal.bounds()) << "\n";
    if (!options.trace_readout) return;
    if (const auto& r = portal.navigator().readout()) {
        if (r->view == CursorReadout::View::spec) {
            std::cout << fmt::format("readout frame={} view=spec time={:.17g} freq={:.17g} power={:.17g}\n", frame,
                                     r->time, r->freq, r->power);
        } else {
            std::cout << fmt::format("readout frame={} view=psd freq={:.17g} power={:.17g}\n", frame, r->freq,
                                     r->power);
        }
    }
    if (const auto& m = portal.navigator().measure()) {
        std::cout << fmt::format("measure frame={} dt={:.17g} df={:.17g} drift={:.17g}\n", frame, m->dt(), m->df(),
                                 m->drift());
    }
}

int frame_loop(GLFWwindow* window, SpectralPortal& portal, MouseState& mouse, const Options& options) {
    const auto started = Clock::now();
    int frame = 0;  // 0 until both pictures were drawn once
    test::ScriptedInput scripted;
    std::optional<test::ScreenRect> spec;
    std::optional<test::ScreenRect> psd;
    test::ScreenRect content;
    std::vector<double> frame_ms;
    std::vector<double> pan_ms;
    int pan_sign = 1;
    const PortalBounds whole = portal.bounds();
    TagRun tag_run;
    const std::int32_t direction = Config::config_struct()->client.portal.time_direction;
    RawProcessRun raw(options, portal);
    int frames_from = 0;  // frame number the --after-frames count starts from

    while (glfwWindowShouldClose(window) == 0) {
        const auto frame_start = Clock::now();
        const int next = frame == 0 ? 0 : frame + 1;
        glfwPollEvents();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();

        const bool panning = options.pan_frames > 0 && next >= kPanStartFrame &&
                             next < kPanStartFrame + options.pan_frames;
        if (next == kPanStartFrame && options.pan_frames > 0) {
            PortalBounds half = whole;
            half.time_max = whole.time_min + (whole.time_max - whole.time_min) / 2.0;
            portal.request_bounds(half);
        } else if (panning) {
            PortalBounds moved = portal.bounds();
            const double step = 0.01 * (moved.time_max - moved.time_min) * pan_sign;
            moved.time_min += step;
            moved.time_max += step;
            const PortalBounds before = portal.bounds();
            portal.request_bounds(moved);
            // At an end of the collection the fitted request stops moving: turn round.
            if (portal.bounds().time_min == before.time_min) pan_sign = -pan_sign;
        }
        if (next > 0) {
            const auto [first, last] = options.script.equal_range(next);
            for (auto it = first; it != last; ++it) {
                const test::ScriptAction& action = it->second;
                ImVec2 position(action.x, action.y);
                if (!action.target.empty()) {
                    const auto& rect = action.target == "spec" ? spec : psd;
                    position = rect->at(action.x, action.y);
                }
                scripted.apply(action, position);
                if (action.kind == "press") tag_run.view_at_press = portal.bounds();
                if (action.kind == "release") tag_run.release_frame = next;
            }
        }
        if (!options.script.empty()) scripted.feed(ImGui::GetIO());

        ImGui::NewFrame();
        const ImGuiIO& io = ImGui::GetIO();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("Portal", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoBringToFrontOnFocus);
        const ImVec2 window_pos = ImGui::GetWindowPos();
        const ImVec2 content_min = ImGui::GetWindowContentRegionMin();
        const ImVec2 content_max = ImGui::GetWindowContentRegionMax();
        content = {window_pos.x + content_min.x, window_pos.y + content_min.y, content_max.x - content_min.x,
                   content_max.y - content_min.y};
        const std::uint64_t owner_before = mouse.owner();
        portal.show(&mouse);
        if (raw.frame()) frames_from = frame;
        ImGui::End();
        ImGui::Render();

        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.45f, 0.55f, 0.60f, 1.00f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

        const ImDrawData* draw_data = ImGui::GetDrawData();
        const auto texture = [](unsigned int name) { return reinterpret_cast<ImTextureID>(std::uintptr_t{name}); };
        spec = test::find_image_rect(draw_data, texture(portal.spec_texture()));
        psd = test::find_image_rect(draw_data, texture(portal.psd_texture()));
        if (frame == 0 && spec && psd) {
            frame = 1;
            if (options.tag) {
                portal.renderer().send_candidate_tag(*options.tag, portal.bounds(),
                                                     Config::config_struct()->client.portal.time_direction, cv::Mat(),
                                                     0, 0);
            }
            if (raw.wanted() && !raw.start()) return EXIT_FAILURE;
            const bool stacked = psd->y >= spec->y + spec->height - 1.0f;
            std::cout << "layout=" << (stacked ? "stacked" : "side_by_side") << " spec=" << rect_text(*spec)
                      << " psd=" << rect_text(*psd) << " content=" << rect_text(content) << std::endl;
        } else if (frame > 0) {
            frame = next;
        }
        if (frame > 0 && !tag_run.reported_view) {
            tag_run.reported_view = true;
            std::cout << "view_size " << portal.spec_view_size().width << " " << portal.spec_view_size().height
                      << std::endl;
        }
        if (frame > 0 && frame == tag_run.release_frame) {
            // The gesture as the spectrogram view saw it: the portal moves the mouse's view
            // origin on once the button is up.
            MouseState gesture;
            gesture.set_view_origin(spec ? ImVec2(spec->x, spec->y) : mouse.view_origin());
            gesture.set_view_size(static_cast<float>(portal.spec_view_size().width),
                                  static_cast<float>(portal.spec_view_size().height));
            gesture.press(mouse.press_position());
            gesture.set_drag_position(mouse.drag_position());
            const cv::Rect r = gesture.drag_rect();
            const PortalBounds view = tag_run.view_at_press.value_or(portal.bounds());
            std::cout << "view_bounds " << bounds_text(view) << std::endl;
            std::cout << "drag_rect " << r.x << " " << r.y << " " << r.width << " " << r.height << std::endl;
            std::cout << "drag_rect_to_bounds " << bounds_text(drag_rect_to_bounds(gesture, direction, view))
                      << std::endl;
            if (options.accept) accept_candidates(portal, tag_run);
        } else if (frame > 0 && frame == tag_run.release_frame + 1) {
            std::cout << "bounds_after_release " << bounds_text(portal.bounds()) << std::endl;
        }
        const bool saves_done = report_saves(portal, tag_run);
        const int last_scripted = options.script.empty() ? 0 : options.script.rbegin()->first;
        const bool last = frame > 0 && frame >= std::max(frames_from + options.after_frames, last_scripted) &&
                          saves_done && (!raw.wanted() || raw.settled());
        if (last && !options.screenshot.empty() && !write_screenshot(options.screenshot, width, height)) {
            std::cerr << "error: screenshot " << options.screenshot << " cannot be written" << std::endl;
            return EXIT_FAILURE;
        }
        glfwSwapBuffers(window);
        const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - frame_start).count();

        if (frame > 0) {
            trace_gestures(portal, frame, options);
            frame_ms.push_back(elapsed_ms);
            if (panning) pan_ms.push_back(elapsed_ms);
            if (options.trace_mouse) {
                const std::uint64_t owner = mouse.owner();
                const char* name = owner == portal.spec_view_id() ? "spec" : owner == portal.psd_view_id() ? "psd" : "none";
                const bool released = owner_before != 0 && owner == 0;
                std::cout << "mouse frame=" << frame << " owner=" << name << " pressed=" << (mouse.pressed() ? 1 : 0)
                          << " released=" << (released ? 1 : 0) << std::endl;
            }
        } else if (Clock::now() - started > kPictureWait) {
            std::cerr << "error: no picture drawn within 60 s" << std::endl;
            std::cout << "error: no picture drawn within 60 s" << std::endl;
            return EXIT_FAILURE;
        }
        if (last) break;
    }
    if (tag_run.release_frame < 0) std::cout << "view_bounds " << bounds_text(portal.bounds()) << std::endl;
    // A release in the last frame: the bounds it left.
    if (tag_run.release_frame >= 0 && frame == tag_run.release_frame) {
        std::cout << "bounds_after_release " << bounds_text(portal.bounds()) << std::endl;
    }
    if (const auto boxes = portal.renderer().overlay_map().find("com.telmora.tag_bbox");
        boxes != portal.renderer().overlay_map().end()) {
        if (const auto* layer = dynamic_cast<const TagBboxLayer*>(boxes->second.get())) {
            std::cout << "tag_boxes_drawn " << layer->boxes_drawn() << std::endl;
        }
    }
    if (!options.dump_views.empty()) dump_views(portal, options.dump_views);
    if (!options.export_view.empty()) {
        const std::string failure = portal.export_view(options.export_view);
        if (!failure.empty()) {
            std::cout << "error: export: " << failure << std::endl;
            return EXIT_FAILURE;
        }
        std::cout << "export_view " << options.export_view << std::endl;
    }
    const auto& timed = options.pan_frames > 0 && !pan_ms.empty() ? pan_ms : frame_ms;
    const double max_ms = timed.empty() ? 0.0 : *std::max_element(timed.begin(), timed.end());
    std::cout << fmt::format("frames={} p50_ms={:.2f} p95_ms={:.2f} max_ms={:.2f}", timed.size(),
                             percentile(timed, 0.50), percentile(timed, 0.95), max_ms)
              << std::endl;
    if (raw.wanted()) {
        raw.print_outcome();
        return raw.succeeded() ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

int run(const Options& options) {
    Config::create_instance();
    if (options.time_direction || options.colormap) {
        Config::update([&](ConfigStruct& config) {
            if (options.time_direction) config.client.portal.time_direction = *options.time_direction;
            if (options.colormap) config.client.portal.colormap = *options.colormap;
        });
    }
    auto settings = imgui_utils::window_settings("client");
    settings.width = options.size.width;
    settings.height = options.size.height;
    GLFWwindow* window = imgui_utils::setup(settings);
    if (window == nullptr) throw std::runtime_error("the window cannot be opened");
    int status = EXIT_FAILURE;
    {
        PluginFactories::instance().load_overlay_plugins();
        auto backend = open_backend(options.collection);
        const auto collection = backend->get_loaded_collection(backend->get_collections().begin()->first);
        const auto config = Config::config_struct();
        const cv::Size portal_size(config->client.portal.default_size.width, config->client.portal.default_size.height);
        std::cout << "tags_listed " << backend->get_tags(collection->get_basename()).size() << std::endl;
        auto portal = std::make_unique<SpectralPortal>(collection, backend, portal_size, portal_size, PortalBounds());
        if (!options.tool.empty()) portal->renderer().set_tool(options.tool);
        if (options.bounds) portal->request_bounds(*options.bounds);
        MouseState mouse;
        status = frame_loop(window, *portal, mouse, options);
        portal.reset();
        backend->request_stop();
        backend->join_load_collection_worker();
    }
    imgui_utils::teardown(window);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options parser("portal_harness", "Shows one portal of a collection and times its frames");
    parser.add_options()("collection", "data directory holding the collection", cxxopts::value<std::string>())(
        "after-frames", "frames to draw after the first picture", cxxopts::value<int>())(
        "screenshot", "PNG written after the last frame", cxxopts::value<std::string>())(
        "size", "window size WIDTHxHEIGHT", cxxopts::value<std::string>()->default_value("1280x800"))(
        "time-direction", "orientation 0..7", cxxopts::value<int>())("colormap", "colormap 0..21",
                                                                     cxxopts::value<int>())(
        "script", "mouse script", cxxopts::value<std::string>())("trace-mouse", "print the mouse state per frame")(
        "trace-bounds", "print the portal's bounds per frame")(
        "trace-readout", "print the reading under the cursor and the measure per frame")(
        "pan-frames", "frames of panning from frame 30", cxxopts::value<int>()->default_value("0"))(
        "tool", "active tool id", cxxopts::value<std::string>())("accept", "accept the candidates of the release")(
        "bounds", "application request T0,T1,F0,F1,P0,P1", cxxopts::value<std::string>())(
        "dump-views", "prefix of the pictures written after the last frame", cxxopts::value<std::string>())(
        "export-view", "PNG written after the last frame by Export view", cxxopts::value<std::string>())(
        "tag", "candidate region T0,T1,F0,F1", cxxopts::value<std::string>())(
        "raw-process", "processor id to run over the candidate", cxxopts::value<std::string>())(
        "wait-iq", "seconds to wait for the raw-data run", cxxopts::value<double>()->default_value("60"))(
        "h,help", "show this help");
    Options options;
    try {
        const auto args = parser.parse(argc, argv);
        if (args.count("help") != 0) {
            std::cout << parser.help() << std::endl;
            return EXIT_SUCCESS;
        }
        if (args.count("collection") == 0) throw std::runtime_error("--collection is required");
        // A raw-data run ends the program by itself; other runs say how long to draw.
        if (args.count("after-frames") == 0 && args.count("raw-process") == 0) {
            throw std::runtime_error("--after-frames is required without --raw-process");
        }
        options.collection = fs::absolute(args["collection"].as<std::string>());
        if (args.count("after-frames") != 0) options.after_frames = args["after-frames"].as<int>();
        if (args.count("screenshot") != 0) options.screenshot = args["screenshot"].as<std::string>();
        options.size = parse_size(args["size"].as<std::string>());
        if (args.count("time-direction") != 0) options.time_direction = args["time-direction"].as<int>();
        if (args.count("colormap") != 0) options.colormap = args["colormap"].as<int>();
        if (args.count("script") != 0) options.script = test::read_script(args["script"].as<std::string>());
        options.trace_mouse = args.count("trace-mouse") != 0;
        options.trace_bounds = args.count("trace-bounds") != 0;
        options.trace_readout = args.count("trace-readout") != 0;
        options.pan_frames = args["pan-frames"].as<int>();
        if (args.count("tool") != 0) options.tool = args["tool"].as<std::string>();
        options.accept = args.count("accept") != 0;
        if (args.count("bounds") != 0) options.bounds = parse_bounds(args["bounds"].as<std::string>());
        if (args.count("dump-views") != 0) options.dump_views = args["dump-views"].as<std::string>();
        if (args.count("export-view") != 0) options.export_view = args["export-view"].as<std::string>();
        if (args.count("tag") != 0) options.tag = parse_tag(args["tag"].as<std::string>());
        if (args.count("raw-process") != 0) options.raw_process = args["raw-process"].as<std::string>();
        options.wait_iq_seconds = args["wait-iq"].as<double>();
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 2;
    }
    try {
        add_viewer_logger_names();
        create_console_loggers();
        set_sink_level(0, spdlog::level::warn);
        return run(options);
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << std::endl;
        return EXIT_FAILURE;
    }
}
