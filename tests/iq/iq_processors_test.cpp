/*
 * Runs the natural-audio and no-op file processors through their shared interface and compares
 * what they return and write with tables. processors() supplies a factory for each one together
 * with the pass-through operation it supports, so the same table of inputs drives both. Errors
 * come back as text, with an empty string for success, and the output object is filled in place.
 * The remaining tests check the identity of each processor, the refusal of the other operations,
 * and the height its settings take in a headless ImGui frame.
 */
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/frontend/iq_proc_sinks/natural_audio_proc.h"
#include "client/frontend/iq_proc_sinks/noop_file_proc.h"
#include "tests/support/headless_imgui.h"
#include "tests/support/test_loggers.h"

namespace telmora {
namespace {

// Sample i is (start + i, -start - i), so ramp(4, -100) begins (-100, 100), (-99, 99). The values
// used here are whole numbers small enough for float to hold exactly, which lets the tests compare
// with ==.
IQSamples ramp(std::size_t n, float start) {
    IQSamples s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = {start + static_cast<float>(i), -start - static_cast<float>(i)};
    return s;
}

// The one pass-through operation each processor supports.
using PassThrough = std::string (*)(IQProcIface&, const ExtractedIQ&, IQChannels&);
std::string audio_of(IQProcIface& p, const ExtractedIQ& in, IQChannels& out) { return p.process_audio(in, out); }
std::string file_of(IQProcIface& p, const ExtractedIQ& in, IQChannels& out) { return p.process_file(in, out); }

struct Processor {
    std::string name;
    // A factory rather than an instance, so each test gets a new processor. It also keeps
    // Processor copyable, which the initializer list in processors() needs.
    std::unique_ptr<IQProcIface> (*make)();
    PassThrough pass;
};

// The order matters: IdentityAndUnsupportedOperations pairs these rows with its own table by
// index. The lambdas capture nothing, so they convert to plain function pointers.
std::vector<Processor> processors() {
    return {
        {"NaturalAudioProc", [] { return std::unique_ptr<IQProcIface>(new NaturalAudioProc()); }, audio_of},
        {"NoopFileProc", [] { return std::unique_ptr<IQProcIface>(new NoopFileProc()); }, file_of},
    };
}

TEST(IQProcessors, PassThroughTable) {
    test::register_test_loggers();
    struct Case {
        std::string name;
        std::vector<IQSamples> input;
        std::string expected_error;
        std::vector<IQSamples> expected_output;  // after the call, from a 3-channel output
    };
    const IQSamples a = ramp(1000, 1.0f), b = ramp(1000, 5000.0f), ten = ramp(10, 2.0f), twelve = ramp(12, 9.0f);
    const IQSamples stale = ramp(4, -100.0f);
    const std::vector<IQSamples> untouched = {stale, stale, stale};
    // On success the output shrinks from three channels to the input's count. Bad channel counts
    // and an empty first channel are refused with the output untouched. A length mismatch still
    // leaves the output at two channels with the first one copied, so {ten, stale} remains.
    const std::vector<Case> cases = {
        {"one channel of 1000 samples", {a}, "", {a}},
        {"two channels", {a, b}, "", {a, b}},
        {"no channels", {}, "No channels in input", untouched},
        {"three channels", {a, b, a}, "Too many channels in input", untouched},
        {"empty first channel", {IQSamples{}, b}, "No samples in input", untouched},
        {"10 then 12 samples", {ten, twelve}, "Channels have different number of samples", {ten, stale}},
        {"12 then 10 samples", {twelve, ten}, "Channels have different number of samples", {twelve, stale}},
    };
    for (const auto& proc : processors()) {
        // One instance takes all the cases in turn, so a refusal must not affect the next call.
        auto p = proc.make();
        for (const auto& c : cases) {
            SCOPED_TRACE(proc.name + ": " + c.name);
            ExtractedIQ in;
            in.channels = c.input;
            IQChannels out;
            out.channels = untouched;
            EXPECT_EQ(proc.pass(*p, in, out), c.expected_error);
            EXPECT_EQ(out.channels, c.expected_output);
        }
    }
}

TEST(IQProcessors, IdentityAndUnsupportedOperations) {
    test::register_test_loggers();
    struct Case {
        std::string id;
        IQProcOutput output;
        std::string description;
        bool reserved_flag;
    };
    const std::vector<Case> expected = {
        {"com.telmora.iq_proc.natural_audio", IQProcOutput::AUDIO,
         "Natural Audio.\nEquivalent to Single Sideband Amplitude Modulation (SSB AM).", true},
        {"com.telmora.iq_proc.noop_file", IQProcOutput::FILE, "Send IQ directly to file", false},
    };
    const auto procs = processors();
    for (std::size_t i = 0; i < procs.size(); ++i) {
        SCOPED_TRACE(procs[i].name);
        auto p = procs[i].make();
        EXPECT_EQ(std::string(p->id()), expected[i].id);
        EXPECT_EQ(p->output_type(), expected[i].output);
        EXPECT_EQ(p->description(), expected[i].description);
        EXPECT_EQ(p->reserved_flag(), expected[i].reserved_flag);
        EXPECT_TRUE(p->required_fields().empty());
        p->provide_field("collect_id", "0123");
        p->start();
        p->reload_config("/nonexistent/settings.yaml");
        // Neither a field it did not ask for nor a settings path that does not exist may mark the
        // processor dirty.
        EXPECT_FALSE(p->dirty);

        ExtractedIQ in;
        in.channels = {ramp(8, 1.0f), ramp(8, 2.0f)};
        IQChannels other;
        other.channels = {ramp(3, 7.0f)};
        const IQChannels before = other;
        // The operation of the other output kind is refused and leaves its output alone.
        const std::string refused = expected[i].output == IQProcOutput::AUDIO ? p->process_file(in, other)
                                                                               : p->process_audio(in, other);
        EXPECT_EQ(refused, "not implemented");
        EXPECT_EQ(other.channels, before.channels);
        PlotMat32FC1Output mat;
        Plot2DDoubleOutput doubles;
        Plot2DFloatOutput floats;
        EXPECT_EQ(p->process_plot_mat_32fc1(in, mat), "not implemented");
        EXPECT_EQ(p->process_plot_2d_double(in, doubles), "not implemented");
        EXPECT_EQ(p->process_plot_2d_float(in, floats), "not implemented");
        EXPECT_EQ(p->process_none(in), "not implemented");
    }
}

TEST(IQProcessors, SettingsDrawTheirHeading) {
    test::register_test_loggers();
    test::HeadlessImGui gui;
    for (const auto& proc : processors()) {
        SCOPED_TRACE(proc.name);
        auto p = proc.make();
        gui.new_frame(1.0f / 60.0f);
        gui.begin_window("settings", ImVec2(400, 300));
        // The cursor position is relative to the current window, so both readings have to lie
        // between begin_window and End.
        const float before = ImGui::GetCursorPosY();
        p->show_settings();
        const float after = ImGui::GetCursorPosY();
        ImGui::End();
        gui.end_frame();
        // A line of text and a separator: more than one line of height.
        EXPECT_GT(after - before, ImGui::GetTextLineHeight());
    }
}

}  // namespace
}  // namespace telmora
