// The engine program as a user starts it: its command line, a start without a
// display, and a start on an X server of the test's own where a click on OK
// lists the archive objects of a prepared share directory.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/eula.h"
#include "server/engine/oda_file_list.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_share.h"
#include "tests/support/x_session.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string engine() { return TELMORA_ENGINE_PROGRAM; }

struct CommandLineCase {
    const char* name;
    const char* arguments;
    int status;
    std::vector<const char*> output_parts;
};

class EngineProgramCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(EngineProgramCommandLine, ExitsWithItsStatusAndMakesNoShareFolderForHelp) {
    const auto& c = GetParam();
    test::TempDir dir;
    const fs::path share = dir / "share";
    const auto result = test::run_shell("env -u DISPLAY TELMORA_SHARE=" + share.string() + " " + engine() + " " + c.arguments);
    EXPECT_EQ(result.status, c.status) << result.output;
    for (const char* part : c.output_parts) EXPECT_NE(result.output.find(part), std::string::npos) << part << "\n" << result.output;
    // Options are handled before the configuration is read, so they leave no share folder.
    if (std::string(c.arguments) != "") {
        EXPECT_FALSE(fs::exists(share)) << c.arguments;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, EngineProgramCommandLine,
    testing::Values(
        CommandLineCase{"help_long", "--help", 0, {"GUI server", "Telmora", "-h, --help", "Print help"}},
        CommandLineCase{"help_short", "-h", 0, {"GUI server", "Usage:"}},
        CommandLineCase{"unknown_option", "--bogus", 1, {"bogus", "Usage:"}},
        CommandLineCase{"no_display", "", 1, {"Telmora Engine cannot run: imgui_utils::setup() failed", "DISPLAY environment variable is missing"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A child process owned by the test: started with extra environment, stopped by its pid.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int output_fd = -1) {
        std::vector<char*> args;
        std::vector<std::string> texts = argv;
        for (auto& text : texts) args.push_back(text.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
            if (output_fd < 0) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit status once the child ended by itself within the time, else nullopt.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// An X server of this test only, so that no other test's window can take the click.
class PrivateXServer {
public:
    PrivateXServer() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"},
            std::vector<std::string>{}, fds[1]);
        close(fds[1]);
        std::string number;
        char ch = 0;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
        close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
        display_ = ":" + number;
    }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

std::shared_ptr<OpenDataArchiveFile> listed(const char* object, double freq, double start, const char* name) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->object = object;
    f->center_frequency = freq;
    f->bandwidth = 187.5;
    f->start_utc = start;
    f->duration = 60.0;
    f->size_bytes = 1000;
    f->downlink_link = std::string("http://127.0.0.1/files/") + name;
    return f;
}

// Counts pixels of the screenshot in a rectangle that pass a test on (r, g, b).
template <typename Test>
int count_pixels(const fs::path& png, int x0, int y0, int x1, int y1, Test test) {
    const fs::path raw = png.string() + ".rgb";
    if (test::run_shell("convert " + png.string() + " -depth 8 rgb:" + raw.string()).status != 0) return -1;
    const auto bytes = test::read_file_bytes(raw);
    int count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const size_t at = (static_cast<size_t>(y) * 1024 + static_cast<size_t>(x)) * 3;
            if (at + 2 < bytes.size() && test(bytes[at], bytes[at + 1], bytes[at + 2])) ++count;
        }
    return count;
}

TEST(EngineProgramWindow, OkListsTheObjectsOfThePreparedShare) {
    for (const char* program : {"Xvfb", "xdotool", "import", "convert"})
        if (!test::program_on_path(program)) GTEST_SKIP() << program << " is not installed";

    test::TestShare share;
    share.use_local_data_directory();
    share.configure([](ConfigStruct& record) {
        record.server.telmora_public.local = "require";
        record.server.imgui.display_size = {800, 600};
    });
    Eula().set_engine_accepted(true);
    test::write_file_bytes(share.path() / kOdaFileListName,
                           write_oda_file_list({listed("VOYAGER-1", 8400, 200, "blc_guppi_v.0001.raw"),
                                                listed("M31", 1500, 150, "blc_guppi_m.0001.raw"),
                                                listed("VOYAGER-1", 8300, 300, "blc_guppi_v.0000.raw"),
                                                listed("M31", 1500, 100, "blc_guppi_m.0000.raw")}));

    PrivateXServer x;
    const std::string display = "DISPLAY=" + x.display();
    Child program({engine()}, {display, "TELMORA_SHARE=" + share.path().string()});
    const std::string env = "env " + display + " ";
    ASSERT_EQ(test::run_shell(env + "timeout 30 xdotool search --sync --onlyvisible --name 'Telmora Engine'").status, 0);

    // The start screen of an 800 x 600 window at the origin: "OK" below the centre.
    const fs::path before = share.path() / "start.png";
    const fs::path after = fs::path(TELMORA_ENGINE_PROGRAM).parent_path() / "engine_window_objects.png";
    auto light = [](int r, int g, int b) { return r > 150 && g > 150 && b > 150; };
    auto red = [](int r, int g, int b) { return r > 200 && g < 60 && b < 60; };
    int button_text = 0;
    for (int attempt = 0; attempt < 50 && button_text == 0; ++attempt) {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(test::run_shell(env + "import -window root " + before.string()).status, 0);
        button_text = count_pixels(before, 386, 320, 406, 336, light);
    }
    ASSERT_GT(button_text, 0) << "no OK button on the start screen";
    ASSERT_EQ(test::run_shell(env + "xdotool mousemove 396 328 click 1").status, 0);

    // The object column lists both names (light text rows), and no failure text (red).
    int object_text = 0;
    int failure_text = 0;
    for (int attempt = 0; attempt < 100 && object_text == 0; ++attempt) {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(test::run_shell(env + "import -window root " + after.string()).status, 0);
        object_text = count_pixels(after, 10, 45, 390, 95, light);
        failure_text = count_pixels(after, 10, 45, 390, 95, red);
    }
    EXPECT_GT(object_text, 0) << "see " << after;
    EXPECT_EQ(failure_text, 0) << "see " << after;
    program.stop();
}

TEST(EngineProgramWindow, DecliningTheAgreementExitsWithZeroAndAsksAgain) {
    for (const char* program : {"Xvfb", "xdotool", "import", "convert"})
        if (!test::program_on_path(program)) GTEST_SKIP() << program << " is not installed";

    test::TestShare share;
    share.configure([](ConfigStruct& record) { record.server.imgui.display_size = {800, 600}; });
    PrivateXServer x;
    const std::string env = "env DISPLAY=" + x.display() + " ";
    Child program({engine()}, {"DISPLAY=" + x.display(), "TELMORA_SHARE=" + share.path().string()});
    ASSERT_EQ(test::run_shell(env + "timeout 30 xdotool search --sync --onlyvisible --name 'Telmora Engine'").status, 0);

    // "Decline" is the right one of the two buttons under the agreement.
    const fs::path shot = share.path() / "eula.png";
    auto light = [](int r, int g, int b) { return r > 150 && g > 150 && b > 150; };
    int button_text = 0;
    for (int attempt = 0; attempt < 50 && button_text == 0; ++attempt) {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(test::run_shell(env + "import -window root " + shot.string()).status, 0);
        button_text = count_pixels(shot, 400, 564, 450, 578, light);
    }
    ASSERT_GT(button_text, 0) << "no Decline button";
    ASSERT_EQ(test::run_shell(env + "xdotool mousemove 424 571 click 1").status, 0);
    const auto status = program.wait_for_exit(20s);
    ASSERT_TRUE(status.has_value()) << "the window stayed open";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(fs::exists(share.path() / "engine_eula.yml"));
    EXPECT_FALSE(Eula().engine_accepted());
}

}  // namespace
}  // namespace telmora
