#pragma once
// Driving a real program window from a test: an X server of the test's own, child
// processes owned by pid, screenshots read as RGB pixels, and the window manager's
// close request (there is no window manager on that server).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

namespace telmora::test {

struct ShellResult {
    int status = -1;
    std::string output;  // standard output and error
};

// Runs a shell command line as it stands (redirections included) and collects its standard output.
ShellResult run_piped(const std::string& command);
// Runs a shell command line (the caller builds it from its own paths and numbers only).
ShellResult run_shell(const std::string& command);
bool program_on_path(const char* program);

// A child process started with extra environment entries ("NAME=value"), stopped by its pid.
class ChildProcess {
public:
    // The child's standard output and error go to `log` (appended), or nowhere when it is empty.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 const std::filesystem::path& log = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status once the child ended by itself within the time (-1 after a signal).
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
    // SIGTERM and wait; nothing once the child has ended.
    void stop();
    // The child's process id; -1 once it was waited for.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Xvfb on a free display number with one screen of the given size.
class PrivateXServer {
public:
    PrivateXServer(int width, int height);
    const std::string& display() const { return display_; }
    // "env DISPLAY=:n " to put before a command line.
    std::string env() const { return "env DISPLAY=" + display_ + " "; }

private:
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

struct PixelBox {
    int x0 = 0;  // inclusive
    int y0 = 0;
    int x1 = 0;  // exclusive
    int y1 = 0;
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
    int centre_x() const { return (x0 + x1) / 2; }
    int centre_y() const { return (y0 + y1) / 2; }
};

using PixelTest = std::function<bool(const Rgb&)>;

// The whole screen of an X server as RGB pixels.
class Screenshot {
public:
    // The top left width x height pixels of the display's screen; none when they cannot be read.
    static std::optional<Screenshot> take(const PrivateXServer& x, int width, int height);
    // Writes the pixels as a PNG file (for a person to look at); false when it fails.
    bool save_png(const std::filesystem::path& png) const;

    int width() const { return width_; }
    int height() const { return height_; }
    Rgb at(int x, int y) const;
    // Pixels in the box that pass the test.
    int count(const PixelBox& box, const PixelTest& test) const;
    // The smallest box holding every pixel of `box` that passes the test; none when none does.
    std::optional<PixelBox> bounds(const PixelBox& box, const PixelTest& test) const;
    // Runs of rows (along y, within the box) that hold at least one passing pixel; gaps of
    // `gap` rows or fewer join neighbouring runs.
    std::vector<PixelBox> row_runs(const PixelBox& box, const PixelTest& test, int gap = 0) const;

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> rgb_;
};

// Colour tests with a tolerance per channel.
PixelTest near_colour(Rgb colour, int tolerance);

// Asks the window to close as a window manager would (WM_DELETE_WINDOW); false when
// the display cannot be opened.
bool request_window_close(const PrivateXServer& x, unsigned long window);

// The id of the first visible window whose name matches, waiting up to `limit`; 0 when none.
unsigned long find_window(const PrivateXServer& x, const std::string& name, std::chrono::seconds limit);

// Waits until the program has drawn `count` frames into the window, counting only frames the
// X server drew after the call began (each frame updates the whole window once). Ends at
// once when the window is gone: its program closed it or ended. Uses the X library on the
// calling thread only.
::testing::AssertionResult wait_for_frames(const PrivateXServer& x, unsigned long window, int count,
                                           std::chrono::milliseconds limit);

// A user's input to a program window, one step at a time. The program reads the pointer's
// position and the keys held when a frame begins, and a button or key that goes down and
// up between two frames is lost or seen where the pointer has moved on by then. So each
// step waits until frames drawn after it show that the program has seen it: the first
// of them may have begun before the step, the second reads the pointer, the third the
// button and key events that arrived while the second was drawn.
class WindowInput {
public:
    WindowInput(const PrivateXServer& x, unsigned long window);

    ::testing::AssertionResult move(int x, int y) const;
    // Moves there, then presses and releases the left button, holding Ctrl around both when asked.
    ::testing::AssertionResult click(int x, int y, bool ctrl = false) const;
    // Presses and releases a chord of xdotool key names ("ctrl+a", "Return").
    ::testing::AssertionResult key(const std::string& chord) const;
    // Types text (letters, digits, '+', '.' and '_') as characters.
    ::testing::AssertionResult type(const std::string& text) const;

    static constexpr int kFramesPerInput = 3;
    // Only keeps a hung program from hanging the test.
    static constexpr std::chrono::milliseconds kInputLimit{20000};

private:
    ::testing::AssertionResult send(const std::string& command) const;
    // Key names and text go into a shell command line: letters, digits, '+', '.' and '_' only.
    static bool safe_word(const std::string& text);

    const PrivateXServer& x_;
    unsigned long window_;
};

}  // namespace telmora::test
