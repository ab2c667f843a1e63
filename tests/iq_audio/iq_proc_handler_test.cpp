// The raw-data processing handler over a collection the engine tiled from a synthetic
// tone, read through the local backend: requests, runs, refusals and Cancel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/backends/local_backend_client.h"
#include "client/frontend/iq_proc_sinks/iq_proc_handler.h"
#include "client/frontend/iq_proc_sinks/natural_audio_proc.h"
#include "client/frontend/iq_proc_sinks/noop_file_proc.h"
#include "client/overlays/overlay_renderer.h"
#include "common/config.h"
#include "common/logging.h"
#include "tests/support/backend_waits.h"
#include "tests/support/engine_iq_collection.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"
#include "tests/support/worker_gate.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A processor that injects failures: any output kind, a chosen result, extra fields and
// an optional gate that holds its process operation until released.
class ScriptedProc : public IQProcIface {
public:
    // The kind is a plain integer and not an IQProcOutput, so a test can pass a value that the
    // handler does not accept, such as 7. An empty result reports success.
    ScriptedProc(std::string id, std::int32_t kind, std::string result = "",
                 std::vector<std::string> fields = {})
        : id_(std::move(id)), kind_(kind), result_(std::move(result)), fields_(std::move(fields)) {}

    const char* id() override { return id_.c_str(); }
    IQProcOutput output_type() override { return static_cast<IQProcOutput>(kind_); }
    std::string description() override { return "scripted " + id_; }
    bool reserved_flag() override { return false; }
    std::vector<std::string> required_fields() override { return fields_; }
    // Fields are kept as "name=value" in order of arrival, so one comparison covers names, values
    // and any extra call.
    void provide_field(const std::string& name, const std::string& value) override {
        provided.push_back(name + "=" + value);
    }
    void start() override { started = true; }
    void show_settings() override {}
    void reload_config(const std::string& path) override { reloaded_from = path; }
    void reserved_hook() override {}

    // The channels are copied after the gate opens, so a held run has produced no output yet. They
    // are copied even when result_ is an error, which lets a test see that a failed run writes no
    // files.
    std::string process_file(const ExtractedIQ& extracted, IQChannels& output) override {
        pass();
        output.channels = extracted.channels;
        return result_;
    }
    std::string process_plot_mat_32fc1(const ExtractedIQ&, PlotMat32FC1Output&) override { return pass(); }
    std::string process_plot_2d_double(const ExtractedIQ&, Plot2DDoubleOutput&) override { return pass(); }
    std::string process_plot_2d_float(const ExtractedIQ&, Plot2DFloatOutput&) override { return pass(); }
    std::string process_audio(const ExtractedIQ&, IQChannels&) override { return pass(); }
    std::string process_none(const ExtractedIQ&) override { return pass(); }

    // Holds the process operations while held.
    test::WorkerGate gate;

    // Atomic because the handler's worker increments it while the test thread reads it. The plain
    // members below are read right after the handler's constructor or reload_config returns,
    // without waiting.
    std::atomic<int> calls{0};
    std::vector<std::string> provided;
    bool started = false;
    std::string reloaded_from;

private:
    // Counts before it blocks, so a run held at the gate is already included in calls. The gate is
    // open unless a test holds it.
    std::string pass() {
        ++calls;
        gate.pass();
        return result_;
    }

    std::string id_;
    std::int32_t kind_;
    std::string result_;
    std::vector<std::string> fields_;
};

class IQProcHandlerTest : public testing::Test {
protected:
    // The engine builds the collection once for the suite, and the tests read it without changing
    // it. What a test writes goes to its own share_ and out_ folders.
    static void SetUpTestSuite() {
        test::register_test_loggers();
        work_ = std::make_unique<test::TempDir>();
        made_ = test::write_engine_iq_collection(work_->path() / "work", work_->path() / "data" / "public",
                                                 test::EngineIQCollectionSpec{});
    }
    static void TearDownTestSuite() { work_.reset(); }

    void SetUp() override {
        ::setenv("TELMORA_SHARE", share_.path().c_str(), 1);
        // Comes after TELMORA_SHARE is set, so that the configuration is created with this test's
        // share directory in the environment.
        Config::create_instance();
        client_ = test::open_local_collection(work_->path() / "data", made_.basename);
        // The capture on the next line finds its logger by name, so the logger for this collection
        // is created first.
        get_child_logger("IQProcHandler", made_.basename);
        log_ = std::make_unique<test::ScopedLogCapture>("IQProcHandler_" + made_.basename);
    }
    void TearDown() override {
        // The worker reads through the client, so the handler is stopped, joined and destroyed
        // before the client and the configuration go. Tests that already reset the handler skip
        // this.
        if (handler_) {
            handler_->request_stop();
            handler_->join();
            handler_.reset();
        }
        log_.reset();
        client_.reset();
        Config::release_instance();
        ::unsetenv("TELMORA_SHARE");
    }

    void make_handler(const std::vector<std::shared_ptr<IQProcIface>>& processors = {}) {
        const auto collection = client_->get_loaded_collection(made_.basename);
        // An empty list selects the handler's own processors, so a handler with no processors at
        // all cannot be made here.
        handler_ = processors.empty() ? std::make_unique<IQProcHandler>(client_, collection)
                                      : std::make_unique<IQProcHandler>(client_, collection, processors);
        // Recordings go to a folder that nothing else writes to, which lets files_written count
        // its entries.
        handler_->file_sink().set_output_dir(out_.path().string());
    }

    // One second of the tone's band, well inside the recording.
    static std::shared_ptr<const PortalBounds> tone_region() {
        // The region is 8000 Hz wide, centred on the tone's channel, and starts 1 s after the
        // recording does.
        return std::make_shared<const PortalBounds>(made_.start_seconds + 1.0, made_.start_seconds + 2.0,
                                                    made_.tone_channel_centre_hz - 4000.0,
                                                    made_.tone_channel_centre_hz + 4000.0, 0.0, 0.0);
    }

    // Waits for the outcome of a run (state 2 or 3).
    std::int32_t finished_state() {
        // Relies on kNoRun and kRunning being smaller than the two outcomes. An outcome left by an
        // earlier run satisfies the wait at once, so after a repeated request a test first waits
        // for something that the new run changes.
        EXPECT_TRUE(test::wait_until([&] { return handler_->state() >= IQProcHandler::kSucceeded; }));
        return handler_->state();
    }

    std::size_t files_written() const {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out_.path())) ++count;
        return count;
    }

    // Static because SetUpTestSuite fills them before any fixture object exists.
    static inline std::unique_ptr<test::TempDir> work_;
    static inline test::EngineIQCollection made_;
    test::TempDir share_;
    test::TempDir out_;
    std::shared_ptr<LocalBackendClient> client_;
    std::unique_ptr<test::ScopedLogCapture> log_;
    std::unique_ptr<IQProcHandler> handler_;
};

TEST_F(IQProcHandlerTest, AFreshHandlerShowsTheFileSinkAndListsProcessorsById) {
    make_handler();
    EXPECT_EQ(handler_->state(), IQProcHandler::kNoRun);
    EXPECT_EQ(handler_->active_sink(), &handler_->file_sink());
    EXPECT_EQ(handler_->sink_window_flags(), 64);
    ASSERT_EQ(handler_->num_procs(), 2u);
    // No processors were passed in, so these two are the handler's own.
    EXPECT_EQ(handler_->proc_id(0), NaturalAudioProc::kId);
    EXPECT_EQ(handler_->proc_id(1), NoopFileProc::kId);
    EXPECT_FALSE(handler_->proc_description(1).empty());
}

TEST_F(IQProcHandlerTest, AFileRunWritesTheRecordingAndIsNotRepeatedUntilSomethingIsDirty) {
    make_handler();
    handler_->request_proc(tone_region(), NoopFileProc::kId);
    ASSERT_EQ(finished_state(), IQProcHandler::kSucceeded) << handler_->error_text();
    EXPECT_EQ(handler_->error_text(), "");
    EXPECT_EQ(handler_->active_sink(), &handler_->file_sink());
    EXPECT_EQ(handler_->file_sink().output_state(), FileSink::kComplete);
    // A finished run clears the sink's flag; the repeat below is refused because of it.
    EXPECT_FALSE(handler_->file_sink().dirty.load());
    const std::size_t written = files_written();
    EXPECT_EQ(written, 2u);  // .sigmf-data and .sigmf-meta

    handler_->request_proc(tone_region(), NoopFileProc::kId);
    // The state is kSucceeded both before and after the repeat, so the log message is the sign
    // that the request was handled.
    EXPECT_TRUE(test::wait_until([&] { return log_->contains("nothing is dirty. Don't re-rerun"); })) << log_->text();
    EXPECT_EQ(handler_->state(), IQProcHandler::kSucceeded);

    // A changed sink setting runs the same request again.
    handler_->file_sink().set_pattern("custom");
    handler_->file_sink().set_custom_file_name("again");
    // The flag is what lets an identical request through. The new name gives the second recording
    // its own pair of files, so the count goes from 2 to 4.
    handler_->file_sink().dirty = true;
    handler_->request_proc(tone_region(), NoopFileProc::kId);
    // Waits for the files first, since the state still shows the first run's success until the new
    // run starts.
    EXPECT_TRUE(test::wait_until([&] { return files_written() == written + 2; })) << log_->text();
    EXPECT_EQ(finished_state(), IQProcHandler::kSucceeded);
}

TEST_F(IQProcHandlerTest, RefusedRequestsEndInState3WithTheirReason) {
    // Each case has a different error text, which the loop uses to tell one refusal from the next.
    struct Case {
        const char* name;
        std::shared_ptr<const PortalBounds> bounds;
        std::string proc;
        std::string error;
    };
    // The last case asks for a second that ends 99 s before the recording starts, so its bounds
    // are well formed but match no data.
    const double t0 = made_.start_seconds;
    const std::vector<Case> cases = {
        {"unknown processor", tone_region(), "com.telmora.iq_proc.missing", "Failed to find proc com.telmora.iq_proc.missing"},
        {"no bounds", nullptr, NoopFileProc::kId, "Requested bounds empty"},
        {"no region", std::make_shared<const PortalBounds>(t0 - 100.0, t0 - 99.0, 1.0e3, 2.0e3, 0.0, 0.0),
         NoopFileProc::kId, kNoRawData},
    };
    make_handler();
    for (const Case& c : cases) {
        handler_->request_proc(c.bounds, c.proc);
        // From the second case on the state is already kFailed, so the wait is on the error text
        // and the state is checked afterwards.
        EXPECT_TRUE(test::wait_until([&] { return handler_->error_text() == c.error; }))
            << c.name << ": " << handler_->error_text();
        EXPECT_EQ(finished_state(), IQProcHandler::kFailed) << c.name;
    }
    EXPECT_EQ(files_written(), 0u);
}

TEST_F(IQProcHandlerTest, ProcessorOutcomesAndOutputKinds) {
    struct Case {
        const char* name;
        std::int32_t kind;
        std::string result;
        std::int32_t state;
        std::string error;
        int calls;
        bool file_sink_active;
    };
    // Kind 5 goes to the file sink. Kind 7 is refused before the processor is called, hence 0
    // calls, and the file sink stays active. Kinds 2 and 0 run and succeed although no file sink
    // takes their output.
    const std::vector<Case> cases = {
        {"not implemented", 5, kNotImplemented, IQProcHandler::kFailed, kNotImplemented, 1, true},
        {"kind 7", 7, "", IQProcHandler::kFailed, "Active proc did not specify a valid sink_type: PROC", 0, true},
        {"plot without a sink", 2, "", IQProcHandler::kSucceeded, "", 1, false},
        {"none", 0, "", IQProcHandler::kSucceeded, "", 1, false},
    };
    for (const Case& c : cases) {
        auto proc = std::make_shared<ScriptedProc>("com.telmora.iq_proc.scripted", c.kind, c.result);
        // Set by hand so that the check below shows the flag being cleared in failed runs as well
        // as in successful ones.
        proc->dirty = true;
        // A new handler for each case starts at kNoRun with the file sink active, so no outcome or
        // sink carries over from the case before.
        make_handler({proc, std::make_shared<NoopFileProc>()});
        handler_->request_proc(tone_region(), proc->id());
        EXPECT_TRUE(test::wait_until([&] { return handler_->state() >= IQProcHandler::kSucceeded; })) << c.name;
        EXPECT_EQ(handler_->state(), c.state) << c.name;
        EXPECT_EQ(handler_->error_text(), c.error) << c.name;
        EXPECT_EQ(proc->calls.load(), c.calls) << c.name;
        EXPECT_FALSE(proc->dirty.load()) << c.name;
        EXPECT_EQ(handler_->active_sink() == &handler_->file_sink(), c.file_sink_active) << c.name;
        handler_->request_stop();
        handler_->join();
        handler_.reset();
    }
    EXPECT_EQ(files_written(), 0u);
}

TEST_F(IQProcHandlerTest, ARequestDuringARunIsDroppedAndCancelWritesNothing) {
    auto proc = std::make_shared<ScriptedProc>("com.telmora.iq_proc.slow", 5);
    // The gate is closed before the request; otherwise the run could finish before the test looks
    // at it.
    proc->gate.hold();
    make_handler({proc});
    handler_->request_proc(tone_region(), proc->id());
    // Once the worker stands at the gate, kRunning is certain and holds until release.
    ASSERT_TRUE(test::wait_until([&] { return proc->gate.waiting(); }));
    EXPECT_EQ(handler_->state(), IQProcHandler::kRunning);

    // Asks for a different processor, so the request is turned away because of the run in progress
    // and not as a repeat of it.
    handler_->request_proc(tone_region(), NoopFileProc::kId);
    EXPECT_TRUE(test::wait_until([&] { return log_->contains("Process already in progress, cannot interrupt"); }));

    // Cancel: "stopped" at once, and the run ending later neither writes nor overwrites it.
    handler_->request_stop();
    // The worker is still held at the gate, so the new state has to come from request_stop itself
    // and not from the end of the run.
    EXPECT_TRUE(test::wait_until([&] { return handler_->state() == IQProcHandler::kFailed; }, 1s));
    EXPECT_EQ(handler_->error_text(), kStoppedEarly);
    proc->gate.release();
    // The state has been kFailed since the cancel and cannot show when the worker is done; the
    // count of ended runs can.
    ASSERT_TRUE(test::wait_until([&] { return handler_->runs_ended() == 1; }));
    EXPECT_TRUE(log_->contains("run_raw_data: Stopping early as requested")) << log_->text();
    EXPECT_EQ(handler_->state(), IQProcHandler::kFailed);
    EXPECT_EQ(handler_->error_text(), kStoppedEarly);
    EXPECT_EQ(files_written(), 0u);

    // The same request again waits for the cancelled worker and runs: only a succeeded
    // run is not repeated.
    handler_->request_proc(tone_region(), proc->id());
    // Waits for kSucceeded by name, because finished_state would accept the kFailed left by the
    // cancel. The gate stays open, so this run passes straight through.
    EXPECT_TRUE(test::wait_until([&] { return handler_->state() == IQProcHandler::kSucceeded; }))
        << handler_->error_text();
    EXPECT_EQ(files_written(), 2u);
}

TEST_F(IQProcHandlerTest, ProcessorsReceiveOnlyTheCollectionIdAndTheirSettingsPaths) {
    // Asks for one field that the handler supplies and one that it does not know; the unknown one
    // is logged and must not reach provide_field.
    auto proc = std::make_shared<ScriptedProc>("com.telmora.iq_proc.fields", 5, "",
                                               std::vector<std::string>{"collect_id", "backend"});
    make_handler({proc});
    EXPECT_TRUE(proc->started);
    EXPECT_EQ(proc->provided, std::vector<std::string>{"collect_id=" + made_.basename});
    EXPECT_TRUE(log_->contains("Unknown extra field: backend")) << log_->text();

    // The processor gets a path built from its id, and the folder for the sinks' settings is made
    // in the same call.
    handler_->reload_config();
    EXPECT_EQ(proc->reloaded_from,
              (share_.path() / "plugins" / "explorer" / "iq_procs" / "config" / "com.telmora.iq_proc.fields.yaml").string());
    EXPECT_TRUE(fs::is_directory(share_.path() / "plugins" / "explorer" / "iq_sinks" / "config"));
}

TEST_F(IQProcHandlerTest, AnUnwritableSettingsFolderIsLoggedAndTheRestStillLoads) {
    auto proc = std::make_shared<ScriptedProc>("com.telmora.iq_proc.fields", 5);
    make_handler({proc});
    // "plugins" is a file, so neither settings folder can be made.
    test::write_file_text(share_.path() / "plugins", "not a folder");
    EXPECT_NO_THROW(handler_->reload_config());
    EXPECT_TRUE(log_->contains("Could not create the settings folder")) << log_->text();
    // The processor was given no settings path, so it keeps the settings it had, and the request
    // below must still run with them.
    EXPECT_EQ(proc->reloaded_from, "");
    handler_->request_proc(tone_region(), proc->id());
    EXPECT_EQ(finished_state(), IQProcHandler::kSucceeded) << handler_->error_text();
}

TEST_F(IQProcHandlerTest, ClosingDuringARunReturnsPromptly) {
    make_handler();
    handler_->request_proc(tone_region(), NoopFileProc::kId);
    // The stop has to come after the worker has taken up the request. The run may be over by then,
    // which the test allows.
    ASSERT_TRUE(test::wait_until([&] { return handler_->state() != IQProcHandler::kNoRun; }));
    const auto start = std::chrono::steady_clock::now();
    handler_->request_stop();
    handler_->join();
    handler_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(IQProcHandlerTest, TheRendererOfACollectionWithIQDataOwnsAHandler) {
    const auto collection = client_->get_loaded_collection(made_.basename);
    // The renderer makes a handler for a collection with IQ data, so this precondition is checked
    // first to keep a bad collection from looking like a renderer fault.
    ASSERT_TRUE(client_->iq_enabled(made_.basename));
    auto renderer = std::make_unique<OverlayRenderer>(client_, collection, nullptr,
                                                      std::vector<PluginFactories::Factory>{});
    ASSERT_TRUE(renderer->iq_proc_handler());
    // The reference points into the renderer and must not be used after the reset below.
    IQProcHandler& handler = *renderer->iq_proc_handler();
    renderer->reload_config();
    EXPECT_TRUE(fs::is_directory(share_.path() / "plugins" / "explorer" / "iq_procs" / "config"));
    EXPECT_EQ(handler.num_procs(), 2u);
    // Closing the portal mid-run stops and joins the handler.
    handler.request_proc(tone_region(), NoopFileProc::kId);
    ASSERT_TRUE(test::wait_until([&] { return handler.state() != IQProcHandler::kNoRun; }));
    const auto start = std::chrono::steady_clock::now();
    // The test does not call request_stop or join here, so the renderer's destruction has to end
    // the run within the 2 s limit.
    renderer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace telmora
