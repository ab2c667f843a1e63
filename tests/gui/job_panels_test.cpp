// The job controls and status panels: the texts of times and estimates, the state
// icons, the download percentage, the FFT-limit field, and what the start button
// does with a selection (refusals, set-up errors, a job already running, a prep folder
// another job holds).

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/config.h"
#include "common/gui/icons.h"
#include "common/prep_folder_lock.h"
#include "server/central/tel_central.h"
#include "server/gui/job_controls.h"
#include "server/gui/job_status_text.h"
#include "server/gui/panel_colours.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/file_contents.h"
#include "tests/support/headless_imgui.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/raw_file_entry.h"
#include "tests/support/synthetic_guppi.h"
#include "tests/support/test_loggers.h"
#include "tests/support/wait_until.h"

namespace telmora {
namespace {

using namespace std::chrono_literals;

// Checks what the job panels show, from single text helpers up to whole jobs run through a
// TelCentral. The first tests feed tables of inputs to the formatting functions. The StartButton
// fixture then builds a central inside a config scope, fills its next collection through select()
// and calls start_job(), reading back the outcome, the engine's state and the status lines. A
// started job goes on after start_job() returns, so tests wait for it to stop before judging its
// final state. Files that have to arrive are served by a local nginx; the others link to a local
// port where nothing listens.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Hours are not folded into days and may outgrow two digits: 400000 s is 111 h (399600 s) plus 400
// s, which is 6 min 40 s.
TEST(FormatHms, ShowsHoursMinutesAndSecondsWithTwoDigitsAtLeast) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {{0, "00:00:00"},          {59, "00:00:59"},          {3725, "01:02:05"},
                 {359999, "99:59:59"},     {360000, "100:00:00"},     {400000, "111:06:40"}};
    for (const auto& c : cases) EXPECT_EQ(format_hms(c.seconds), c.text) << c.seconds;
}

// The expected texts fit elapsed * (100 - percent) / percent: 30 s at 25 % leaves 30 * 75 / 25 =
// 90 s. Shares of 0, NaN and infinity give no estimate, and neither does the last case, whose
// result of about 1e26 s would not fit into 64 bits.
TEST(FormatRemainingTime, EstimatesFromTheShareDoneOrSaysNotAvailable) {
    const struct {
        std::int64_t elapsed;
        double percent;
        const char* text;
    } cases[] = {{60, 0.0, "N/A"},         {60, kNaN, "N/A"},         {60, kInf, "N/A"},
                 {60, 50.0, "00:01:00"},   {30, 25.0, "00:01:30"},    {0, 100.0, "00:00:00"},
                 {3600, 100.0, "00:00:00"}, {1000000000000, 1e-12, "N/A"}};
    for (const auto& c : cases)
        EXPECT_EQ(format_remaining_time(c.elapsed, c.percent), c.text) << c.elapsed << " s at " << c.percent << " %";
}

TEST(StageDetailText, ShowsZeroAndNoEstimateBeforeTheExtentIsKnown) {
    // 0.0 / 0.0 gives the NaN that a share of a zero extent comes out as. It has to be printed as
    // zero and without an estimate, while the elapsed time is shown all the same.
    EXPECT_EQ(stage_detail_text(0.0 / 0.0, 0, 12), "0.00000%. 0 checkpoints. 00:00:12 T-N/A");
    EXPECT_EQ(stage_detail_text(50.0, 3, 60), "50.00000%. 3 checkpoints. 00:01:00 T-00:01:00");
}

// Stage ONE reports an area, which is divided by the total: 50 of 200 is 25 %. The other two
// stages report a percentage that is taken as it is, hence their total of 0. Done without stopped
// overrides the value with 100, as 80 in stage THREE shows.
TEST(StageLinePercent, IsHundredOnceTheStageRanToItsEnd) {
    const struct {
        EngineStage stage;
        double value;
        bool done;
        bool stopped;
        double total_area;
        double percent;
    } cases[] = {
        {EngineStage::ONE, 50.0, false, false, 200.0, 25.0},
        {EngineStage::ONE, 99.22088, true, false, 100.0, 100.0},  // the processed area stops short of the files'
        {EngineStage::ONE, 99.22088, true, true, 100.0, 99.22088},  // a stopped stage is not finished
        {EngineStage::TWO, 40.0, false, false, 0.0, 40.0},
        {EngineStage::THREE, 100.0, false, false, 0.0, 100.0},
        {EngineStage::THREE, 80.0, true, false, 0.0, 100.0},
    };
    for (const auto& c : cases) {
        StageProgress progress;
        progress.value = c.value;
        progress.done = c.done;
        progress.stopped = c.stopped;
        EXPECT_DOUBLE_EQ(stage_line_percent(c.stage, progress, c.total_area), c.percent)
            << stage_name(c.stage) << " " << c.value << " done " << c.done << " stopped " << c.stopped;
    }
}

TEST(StateIconAndColour, EachStateHasItsIconAndColour) {
    test::HeadlessImGui gui;  // the spinner of a running state follows the GUI clock
    using namespace panel_colours;
    // The state is a plain int so that the table can also hold 42 and -1, which must fall back to
    // a red question mark instead of leaving the outputs unset. The running state is checked after
    // the loop, since its icon changes with time.
    const struct {
        int state;
        std::string icon;
        ImVec4 colour;
    } cases[] = {{0, icons::circle_pause, kLightBlue},
                 {1, icons::minus, kLightBlue},
                 {3, icons::skull_crossbones, kRed},
                 {4, icons::poop, kLightBlue},
                 {5, icons::trophy, kLightBlue},
                 {6, icons::fire, kRed},
                 {7, icons::fire_extinguisher, kRed},
                 {8, icons::triangle_exclamation, kRed},
                 {42, "?", kRed},
                 {-1, "?", kRed}};
    for (const auto& c : cases) {
        std::string icon;
        ImVec4 colour;
        state_icon_and_colour(static_cast<EngineState>(c.state), icon, colour);
        EXPECT_EQ(icon, c.icon) << c.state;
        EXPECT_EQ(colour.x, c.colour.x) << c.state;
        EXPECT_EQ(colour.y, c.colour.y) << c.state;
        EXPECT_EQ(colour.z, c.colour.z) << c.state;
        EXPECT_EQ(colour.w, c.colour.w) << c.state;
    }
    std::string icon;
    ImVec4 colour;
    state_icon_and_colour(EngineState::RUNNING, icon, colour);
    // Asserted first, because the next check reads icon[0] and takes it for the whole icon.
    ASSERT_EQ(icon.size(), 1u);
    // Which of the four spinner characters appears depends on the clock, so any of them is
    // accepted.
    EXPECT_NE(std::string("|/-\\").find(icon[0]), std::string::npos) << icon;
    EXPECT_EQ(colour.y, 1.0f);
    EXPECT_EQ(colour.x, 0.0f);
}

// Digits count up to the first character that does not belong to a whole number, so "3.9" gives 3
// and "*2" gives 0. A negative number must become 0: converted to the unsigned result, -5 would
// turn into a huge limit.
TEST(FftLimitText, NegativeOrNonNumericTextGivesZero) {
    const struct {
        const char* text;
        std::uint64_t limit;
    } cases[] = {{"0", 0}, {"5", 5}, {"9999", 9999}, {"-5", 0}, {"-", 0}, {"", 0}, {"+7", 7}, {"3.9", 3}, {"*2", 0}};
    for (const auto& c : cases) EXPECT_EQ(fft_limit_from_text(c.text), c.limit) << c.text;
}

// Makes an archive entry without any file behind it. The sample rate is carried by tbin, the time
// per sample, as 1 / sample_rate. Start times lie ten seconds apart, the same as the duration, so
// entries with consecutive ids follow each other without a gap: id 1 starts when id 0 ends.
// update_bounds() comes after the frequency and time fields are set.
std::shared_ptr<OpenDataArchiveFile> file_at_rate(std::uint64_t id, double sample_rate, const std::string& link) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->id = id;
    f->object = "OBJ";
    f->center_frequency = 1500.0;
    f->start_utc = 1.7e9 + 10.0 * static_cast<double>(id);
    f->duration = 10.0;
    f->bandwidth = 3.0;
    f->tbin = 1.0 / sample_rate;
    f->size_bytes = 1000;
    f->downlink_link = link;
    f->update_bounds();
    return f;
}

TEST(BinSizeRefusal, AllowsMoreThanRateOver2To24UpToTheSampleRate) {
    constexpr double kRate = 3e6;
    ODAFileSet selection{file_at_rate(0, kRate, "http://127.0.0.1/a.raw")};
    // 16777216 is 2^24, which puts the lower bound at about 0.1788 Hz for 3 MHz. That bound is
    // exclusive and the upper one inclusive: the exact quotient is refused and 0.1 % more is
    // allowed, while the sample rate itself is allowed and 1 Hz more is refused.
    const double lowest = kRate / 16777216.0;
    const struct {
        double bin;
        bool allowed;
    } cases[] = {{10.0, true},     {3000.0, true},       {kRate, true},   {lowest * 1.001, true},
                 {kRate + 1.0, false}, {lowest, false},  {0.0, false},    {-5.0, false},
                 {kNaN, false},    {kInf, false}};
    for (const auto& c : cases) {
        const std::string text = bin_size_refusal(selection, c.bin);
        // An empty text stands for an accepted bin size; a refusal has to name both bounds,
        // whichever of them was missed.
        EXPECT_EQ(text.empty(), c.allowed) << c.bin << ": " << text;
        if (!c.allowed) {
            EXPECT_NE(text.find("more than 0.17881393432617188 Hz"), std::string::npos) << text;
            EXPECT_NE(text.find("at most 3000000 Hz"), std::string::npos) << text;
        }
    }
    // Without files there is no sample rate to compare with, so even 0 is not refused here. An
    // empty selection is reported by start_job() as no_files instead.
    EXPECT_EQ(bin_size_refusal(ODAFileSet{}, 0.0), "");
}

// Gives each test a central of its own within a config scope. The scope is created first and
// destroyed last, so the central never outlives the configuration it was built under.
class StartButton : public testing::Test {
protected:
    void SetUp() override {
        test::register_test_loggers();
        scope_ = std::make_unique<test::EngineConfigScope>();
        central_ = std::make_unique<TelCentral>(nullptr);
        // Tests that need the stages after the download set this back to false before they start
        // the job.
        central_->job_params().download_only = true;
    }
    // Ends the central explicitly while scope_ still exists, and before the fixture's members are
    // destroyed.
    void TearDown() override { central_.reset(); }

    // Puts the files into the next collection (all of one object).
    void select(std::initializer_list<std::shared_ptr<OpenDataArchiveFile>> files) {
        auto object = std::make_shared<ODAObject>();
        object->name = "OBJ";
        for (const auto& f : files) object->files->insert(f);
        central_->select_object(object);
        // add_to_next_collection() returns null when it took the file. A failing ASSERT_ leaves
        // select() only, and the calling test runs on with whatever was added so far.
        for (const auto& f : files) ASSERT_EQ(central_->add_to_next_collection(f), nullptr);
    }

    // A recording that a whole job turns into a collection in a few seconds: four channels,
    // blocks of 4096 samples, three blocks a file.
    static test::SyntheticGuppi short_recording() {
        test::SyntheticGuppi recording;
        recording.obsnchan = 4;
        recording.ntime = 4096;
        recording.blocks_per_file = 3;
        return recording;
    }

    ::testing::AssertionResult wait_until_stopped(std::chrono::seconds limit) {
        // An engine that was never started counts as stopped too, so the wait says something only
        // after start_job() has returned started.
        return test::wait_until([this] { return !central_->engine().is_running(); }, limit);
    }

    std::unique_ptr<test::EngineConfigScope> scope_;
    std::unique_ptr<TelCentral> central_;
};

// Walks through the reasons one after another on the same central, removing each cause before
// looking for the next: first no files, then a bad bin size, then no backend. The selection made
// in between stays in place for the later steps.
TEST_F(StartButton, SaysWhyNoJobStarts) {
    using Kind = JobStartOutcome::Kind;
    EXPECT_EQ(central_->start_job().kind, Kind::no_files);

    select({file_at_rate(0, 3e6, "http://127.0.0.1:9/blc_guppi_a.0000.raw")});
    const struct {
        float bin;
        const char* fragment;
    } refusals[] = {{0.0f, "at most 3000000 Hz"}, {-5.0f, "more than"}, {4e6f, "at most 3000000 Hz"},
                    {std::numeric_limits<float>::quiet_NaN(), "must be more than"}};
    // NaN is in the table because it compares false with both bounds: a check that looked only for
    // values below or above the range would let it through.
    for (const auto& r : refusals) {
        central_->job_params().desired_bin_size = r.bin;
        const JobStartOutcome outcome = central_->start_job();
        EXPECT_EQ(outcome.kind, Kind::refused) << r.bin;
        EXPECT_NE(outcome.text.find(r.fragment), std::string::npos) << outcome.text;
        EXPECT_FALSE(central_->engine().is_running());
    }

    // A valid bin size has to be back in place, or the job would be refused for that and the
    // missing backend would not show.
    central_->job_params().desired_bin_size = 10.0f;
    Config::update([](ConfigStruct& record) { record.server.local_backends[0].enable = false; });
    central_->update_local_backend();
    EXPECT_EQ(central_->start_job().kind, Kind::backend_missing);
    EXPECT_FALSE(central_->engine().is_running());
}

TEST_F(StartButton, SetUpErrorIsShownAndTheNextPressStarts) {
    // Files of two sample rates cannot make one collection: the engine refuses them while setting up.
    select({file_at_rate(0, 3e6, "http://127.0.0.1:9/blc_guppi_a.0000.raw"),
            file_at_rate(1, 6e6, "http://127.0.0.1:9/blc_guppi_a.0001.raw")});
    // The set-up error comes back from start_job() itself, as a refusal carrying the engine's
    // text. No job is left behind in a failed state, which is why the next press can start one.
    const JobStartOutcome refused = central_->start_job();
    EXPECT_EQ(refused.kind, JobStartOutcome::Kind::refused);
    EXPECT_EQ(refused.text, "Sample rate is inconsistent!");
    EXPECT_FALSE(central_->engine().is_running());

    // Takes out the second entry. One file has one sample rate, so the set-up passes whichever of
    // the two remains.
    central_->remove_from_next_collection(*std::next(central_->next_collection().begin()));
    EXPECT_EQ(central_->start_job().kind, JobStartOutcome::Kind::started);
    // Nothing listens on that port: the job ends on its own with failed downloads.
    EXPECT_TRUE(wait_until_stopped(30s));
    EXPECT_EQ(central_->engine().current_state(), EngineState::FAILED);
}

TEST_F(StartButton, SecondPressWhileAJobRunsFindsItInProgress) {
    if (!test::NginxPeer::available()) GTEST_SKIP() << "nginx is not installed";
    test::NginxPeer web("16k");
    // The first job must still be downloading when start_job() is called again, so its file comes
    // from the server's slow location.
    auto slow = test::served_raw_file(web.www(), "blc_guppi_slow.0000.raw", 256 * 1024, web.http_url() + "/slow");
    slow->object = "OBJ";
    select({slow});
    ASSERT_EQ(central_->start_job().kind, JobStartOutcome::Kind::started);
    // The second press must leave the first job alone: that job is still there to be stopped
    // below.
    EXPECT_EQ(central_->start_job().kind, JobStartOutcome::Kind::job_running);
    // This is only a request, so the state is read after the wait. A stop asked for by the user
    // has to end in STOPPED, not in FAILED.
    central_->engine().request_stop(StopReason::USER_REQUEST);
    EXPECT_TRUE(wait_until_stopped(30s));
    EXPECT_EQ(central_->engine().current_state(), EngineState::STOPPED);
}

// Another job holds the data directory's prep folder: the job fails at once with that job's
// process named as its error text, which the status panel shows, and leaves every file alone.
TEST_F(StartButton, JobOnAPrepFolderAnotherJobHoldsFailsNamingThatJob) {
    const std::filesystem::path prep = scope_->data_dir() / "prep";
    // The lock is held by this very process, which is why the expected text carries getpid(). It
    // lasts to the end of the test, so the job cannot get the folder while it runs.
    const PrepFolderLock other_job(prep);
    // Taken after the lock, so that anything the lock itself put into the directory is part of
    // both snapshots and does not count as a change.
    const auto before = test::folder_snapshot(scope_->data_dir());
    select({file_at_rate(0, 3e6, "http://127.0.0.1:9/blc_guppi_a.0000.raw")});
    // Unlike a set-up error, the held folder does not show in the outcome: the start succeeds, and
    // the failure is found in the engine's state and error text.
    ASSERT_EQ(central_->start_job().kind, JobStartOutcome::Kind::started);
    ASSERT_TRUE(wait_until_stopped(30s));
    EXPECT_EQ(central_->engine().current_state(), EngineState::FAILED);
    EXPECT_EQ(central_->engine().current_error_text(),
              fmt::format("Another job (process {}, {}) is using the preparation folder {}; wait for it to end or "
                          "stop it",
                          getpid(), program_invocation_short_name, prep.string()));
    EXPECT_EQ(test::snapshot_changes(before, test::folder_snapshot(scope_->data_dir())), "");
}

// A job that ran to its end, or failed on its download, as the status panel shows it.
struct FinishedJobCase {
    const char* name;
    const char* location;  // where the web server answers for the files
    EngineState state;
    const char* cause;  // last line of the error text, or "" when the job completes
};

// StartButton already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class FinishedJob : public StartButton, public testing::WithParamInterface<FinishedJobCase> {};

TEST_P(FinishedJob, StatusLinesShowEveryStageDoneOrTheCause) {
    const auto& c = GetParam();
    if (!test::NginxPeer::available()) GTEST_SKIP() << "nginx is not installed";
    test::NginxPeer web("1m");
    test::SyntheticGuppi demo = short_recording();
    std::vector<std::shared_ptr<OpenDataArchiveFile>> files;
    // Both recordings are really written to the server's folder in every case. Only the location
    // in their links differs, so a failure comes from the server's answer and not from the data.
    for (const auto& path : demo.write_files(web.www(), "blc_guppi_demo", 2))
        files.push_back(test::raw_file_entry(path, web.http_url() + c.location, "OBJ"));
    for (std::size_t i = 0; i < files.size(); ++i) files[i]->id = i;
    select({files[0], files[1]});
    // The fixture asks for a download only; the lines of the later stages need the whole job.
    central_->job_params().download_only = false;
    central_->job_params().desired_bin_size = 3000.0f;
    ASSERT_EQ(central_->start_job().kind, JobStartOutcome::Kind::started);
    ASSERT_TRUE(wait_until_stopped(120s));
    ASSERT_EQ(central_->engine().current_state(), c.state) << central_->engine().current_error_text();

    test::HeadlessImGui imgui;  // the running line's icon is a spinner of the GUI clock
    imgui.new_frame(1.0f / 60.0f);
    const auto lines = central_->job_status_lines();
    imgui.end_frame();
    ASSERT_EQ(lines.size(), 7u);
    // All lines together go into the failure messages, so that one wrong line can be seen among
    // the others.
    std::string dump;
    for (const auto& line : lines) dump += line.text + "\n";
    if (c.state == EngineState::COMPLETED) {
        EXPECT_TRUE(lines[0].text.starts_with("Download: 100.000% (file 2 of 2)")) << dump;
        EXPECT_TRUE(lines[1].text.starts_with("Verify MD5: file 2 of 2: 100.0%")) << dump;
        for (const std::size_t stage : {3, 4, 5})
            EXPECT_NE(lines[stage].text.find(": 100.00000%."), std::string::npos) << dump;
        for (const auto& line : lines) EXPECT_NE(line.state, EngineState::RUNNING) << dump;
    } else {
        const auto error = central_->engine().current_error_text();
        // Takes the last line of the error text and wants it to begin with the cause. Without a
        // newline find_last_of() gives npos, and npos + 1 wraps to 0, so a text of one line is
        // compared from its start.
        EXPECT_EQ(error.substr(error.find_last_of('\n') + 1).find(c.cause), 0u) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinishedJob,
    testing::Values(FinishedJobCase{"complete", "/files", EngineState::COMPLETED, ""},
                    FinishedJobCase{"redirect_to_file_url", "/to-file", EngineState::FAILED,
                                    "redirect to an unsupported protocol"},
                    FinishedJobCase{"redirect_loop", "/loop", EngineState::FAILED, "too many redirects"},
                    FinishedJobCase{"not_found", "/missing", EngineState::FAILED, "A 404 HTTP error occurred"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of the later steps waits a moment after the job enters it: its line's clock runs from
// that entry, not from the job's start, and never jumps back once the step gets going.
TEST_F(StartButton, StepClocksRunFromTheStepsStart) {
    if (!test::NginxPeer::available()) GTEST_SKIP() << "nginx is not installed";
    test::NginxPeer web("1m");
    test::SyntheticGuppi demo = short_recording();
    const auto paths = demo.write_files(web.www(), "blc_guppi_clock", 1);
    auto file = test::raw_file_entry(paths.front(), web.http_url() + "/files", "OBJ");
    select({file});
    central_->job_params().download_only = false;
    central_->job_params().desired_bin_size = 3000.0f;
    Engine& engine = central_->engine();
    // Long enough that the job's own clock is well ahead of a step's when the step begins.
    engine.set_stage_pause(1500ms);
    // The least job times follow from the pauses of 1.5 s: one pause before stage THREE gives 1
    // whole second, two before FINALIZE give 3.
    const struct {
        EngineStage step;
        std::size_t line;
        std::int64_t least_job_time;  // the pauses before the step
    } steps[] = {{EngineStage::THREE, 5, 1}, {EngineStage::FINALIZE, 6, 3}};
    ASSERT_EQ(central_->start_job().kind, JobStartOutcome::Kind::started);
    // Reads the clock around the second colon, since the first one ends the line's name. In
    // "Finalize: 00:00:07" the colons are at 8 and 12, so the hours are read from 10, the minutes
    // from 13 and the seconds from 16, which gives 7. A text without a second colon gives -1.
    const auto clock_of = [](const std::string& text) {
        const auto at = text.find(':', text.find(':') + 1);  // the first "HH:MM:SS" after the line's name
        return at == std::string::npos ? -1 : std::stoi(text.substr(at - 2, 2)) * 3600 +
                                                  std::stoi(text.substr(at + 1, 2)) * 60 +
                                                  std::stoi(text.substr(at + 4, 2));
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(stage_name(s.step));
        // The poll ends soon after the step is entered, while the step is still in its pause. That
        // is the moment at which its clock must be near zero although the job's is not.
        ASSERT_TRUE(test::wait_until([&] { return engine.current_stage() == s.step; }, 60s));
        test::HeadlessImGui imgui;
        imgui.new_frame(1.0f / 60.0f);
        const auto lines = central_->job_status_lines();
        imgui.end_frame();
        ASSERT_EQ(lines.size(), 7u);
        std::int64_t job_time = 0;
        {
            // The job is still running on its own, so start_time is read under the engine's mutex.
            // It is in whole seconds since the epoch, like the value it is subtracted from.
            std::lock_guard lock(engine.state_mutex);
            job_time = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() -
                       engine.start_time;
        }
        // Gives the next check its meaning: if the job were as young as the step, a clock counted
        // from the job's start would pass as well.
        EXPECT_GE(job_time, s.least_job_time);
        // One second is allowed because the texts show whole seconds and some time passes between
        // entering the step and drawing the line.
        EXPECT_LE(clock_of(lines[s.line].text), 1) << lines[s.line].text;
    }
    ASSERT_TRUE(wait_until_stopped(120s));
    EXPECT_EQ(engine.current_state(), EngineState::COMPLETED) << engine.current_error_text();
}

// The Finalize line counts the data files only once finalize has counted them.
TEST_F(StartButton, FinalizeLineCountsFilesOnceTheyAreKnown) {
    // file_index counts from 0 and the text from 1, so index 2 of 3 reads "file 3 of 3". A count
    // of 0 means not yet counted and drops the file part altogether.
    const struct {
        std::int64_t file_index;
        std::int64_t file_count;
        const char* line;
    } cases[] = {{0, 0, "Finalize: 00:00:07"}, {0, 3, "Finalize: file 1 of 3. 00:00:07"},
                 {2, 3, "Finalize: file 3 of 3. 00:00:07"}};
    // No job runs here; the fields that the line is made from are set by hand.
    Engine& engine = central_->engine();
    {
        std::lock_guard lock(engine.state_mutex);
        engine.stage = EngineStage::FINALIZE;
        engine.state = EngineState::COMPLETED;  // a finished line keeps its elapsed time
    }
    engine.progress_finalize.elapsed = 7;
    for (const auto& c : cases) {
        engine.progress_finalize.file_index = c.file_index;
        engine.progress_finalize.file_count = c.file_count;
        test::HeadlessImGui imgui;
        imgui.new_frame(1.0f / 60.0f);
        const auto lines = central_->job_status_lines();
        imgui.end_frame();
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines[6].text, c.line);
    }
}

class DownloadProgressTest : public testing::Test {
protected:
    void SetUp() override { test::register_test_loggers(); }
};

// The percentage is bytes_done over the bytes of both files, not of the current one: 1500 of 2000
// during file 1 is 75 %. An index outside the list, here -1, 2 or 7, gives 100 whatever the byte
// count says, so {7, 0} is complete.
TEST_F(DownloadProgressTest, IsCompleteOutsideTheFilesAndCountsBytesOfAllFiles) {
    Engine engine(nullptr);
    engine.job.files = {file_at_rate(0, 3e6, "http://127.0.0.1/a.raw"), file_at_rate(1, 3e6, "http://127.0.0.1/b.raw")};
    engine.progress_download.total_bytes = 2000;
    const struct {
        std::int64_t file_index;
        std::uint64_t bytes_done;
        double percent;
    } cases[] = {{-1, 0, 100.0}, {0, 0, 0.0}, {0, 500, 25.0}, {1, 1500, 75.0}, {1, 2000, 100.0}, {2, 2000, 100.0},
                 {7, 0, 100.0}};
    for (const auto& c : cases) {
        engine.progress_download.file_index = c.file_index;
        engine.progress_download.bytes_done = c.bytes_done;
        EXPECT_DOUBLE_EQ(engine.download_progress(), c.percent) << c.file_index << " " << c.bytes_done;
    }
}

}  // namespace
}  // namespace telmora
