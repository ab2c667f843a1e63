/*
 * Runs programs on a private X display and lets a test look at their windows and drive them.
 * ChildProcess owns a forked program, and PrivateXServer uses one to start Xvfb and learn its
 * display number. Screenshots, close requests and frame waits each load the X library at run time
 * and open a connection of their own. Input goes through xdotool in a shell, and each input step
 * then waits for frames of the window before the next one is sent.
 */
#include "tests/support/x_session.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/platform.h"
#include "tests/support/file_contents.h"
#include "tests/support/wait_until.h"

namespace telmora::test {

using namespace std::chrono_literals;

ShellResult run_piped(const std::string& command) {
    ShellResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    // A line longer than 511 characters comes in several pieces, which join up again in the
    // output.
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe)) result.output += buffer.data();
    const int status = pclose(pipe);
    // A shell that was ended by a signal has no exit code and is reported as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The redirection is added as text, so in a pipeline or a list of commands it applies to the last
// one alone.
ShellResult run_shell(const std::string& command) { return run_piped(command + " 2>&1"); }

// The shell's lookup answers through its exit status; the program itself is not started.
bool program_on_path(const char* program) { return run_shell(std::string("command -v ") + program).status == 0; }

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           const std::filesystem::path& log) {
    // execvp and putenv take writable strings, which the const parameters cannot give. The copies
    // are made before the fork, and texts must not change once args points into it.
    std::vector<std::string> texts = argv;
    std::vector<char*> args;
    for (auto& text : texts) args.push_back(text.data());
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    std::vector<std::string> entries = environment;
    const std::string log_path = log.string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Kills the program when the thread that forked it ends, so a crashed test leaves none
        // behind. The setting outlasts execvp; the thread that builds a ChildProcess must
        // therefore live as long as the program is needed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // putenv keeps the pointer instead of copying the text; entries stays alive in the child
        // until execvp. The test's own environment is not touched.
        for (auto& entry : entries) putenv(entry.data());
        const int out = log_path.empty() ? open("/dev/null", O_WRONLY)
                                         : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execvp(args[0], args.data());
        // Reached only when execvp failed. _exit leaves out the exit handlers and the buffered
        // output that the child inherited from the test program; 127 is the shell's status for a
        // command that was not found.
        _exit(127);
    }
}

ChildProcess::~ChildProcess() { stop(); }

// Gives nothing when there is no child or the limit passes; in the second case the child runs on
// and is still owned here. An exit by a signal gives -1.
std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs, and its pid once, when it has ended and
    // been reaped.
    if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit, nullptr, 50ms)) return std::nullopt;
    // A reaped pid may be given to another process, so it is forgotten here and a later stop()
    // signals nobody.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Collects the exit status so that no zombie stays behind. Clearing the pid afterwards makes a
    // second call, such as the destructor's, do nothing.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

PrivateXServer::PrivateXServer(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Xvfb writes its display number to the pipe's write end, which the child inherits.
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
        std::vector<std::string>{});
    // While the parent holds a write end too, the read below would never see the end of the pipe
    // if Xvfb died without reporting.
    close(fds[1]);
    // Xvfb picks a display by itself and reports it with a newline, so reading up to that newline
    // is also the wait for its start. The text "99" and a newline become ":99"; an early end of
    // the pipe leaves the number empty.
    std::string number;
    char ch = 0;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
    display_ = ":" + number;
}

namespace {

// Sets `function` to the library's symbol `name`; null when the library or the symbol is missing.
template <typename Function>
void bind_symbol(const platform::DynamicLibrary& library, Function& function, const char* name) {
    // The cast takes its type from the member, so each member's declaration must match the
    // library's real signature; the compiler cannot check that.
    function = reinterpret_cast<Function>(library.symbol(name));
}

// The few calls of the X library the tests use, taken at run time: the test programs
// do not link the library themselves.
class XLibrary {
public:
    XLibrary() : library_("libX11.so.6") {
        bind_symbol(library_, open_display, "XOpenDisplay");
        bind_symbol(library_, close_display, "XCloseDisplay");
        bind_symbol(library_, root_window, "XDefaultRootWindow");
        bind_symbol(library_, get_image, "XGetImage");
        bind_symbol(library_, intern_atom, "XInternAtom");
        bind_symbol(library_, send_event, "XSendEvent");
        bind_symbol(library_, flush, "XFlush");
        bind_symbol(library_, sync, "XSync");
        bind_symbol(library_, pending, "XPending");
        bind_symbol(library_, next_event, "XNextEvent");
        bind_symbol(library_, connection_number, "XConnectionNumber");
        bind_symbol(library_, select_input, "XSelectInput");
        bind_symbol(library_, set_error_handler, "XSetErrorHandler");
    }

    // All or nothing: after one check a caller may use each of the pointers without testing it for
    // null.
    bool usable() const {
        return open_display && close_display && root_window && get_image && intern_atom && send_event && flush &&
               sync && pending && next_event && connection_number && select_input && set_error_handler;
    }

    Display* (*open_display)(const char*) = nullptr;
    int (*close_display)(Display*) = nullptr;
    Window (*root_window)(Display*) = nullptr;
    XImage* (*get_image)(Display*, Drawable, int, int, unsigned int, unsigned int, unsigned long, int) = nullptr;
    Atom (*intern_atom)(Display*, const char*, Bool) = nullptr;
    Status (*send_event)(Display*, Window, Bool, long, XEvent*) = nullptr;
    int (*flush)(Display*) = nullptr;
    int (*sync)(Display*, Bool) = nullptr;
    int (*pending)(Display*) = nullptr;
    int (*next_event)(Display*, XEvent*) = nullptr;
    int (*connection_number)(Display*) = nullptr;
    int (*select_input)(Display*, Window, long) = nullptr;
    using ErrorHandler = int (*)(Display*, XErrorEvent*);
    ErrorHandler (*set_error_handler)(ErrorHandler) = nullptr;

private:
    // Kept as a member so that the library is held as long as the pointers taken from it.
    platform::DynamicLibrary library_;
};

// The damage extension's calls, taken at run time like the X library's. The server reports
// each drawing into a window; a program's frame is one update of its whole window.
class DamageLibrary {
public:
    // The notify event as the library delivers it (Xdamage.h); `area` is the drawn part of
    // the drawable, `geometry` the drawable itself.
    struct NotifyEvent {
        // Order and types of the fields must mirror the library's own event, because
        // wait_for_frames reads the bytes of an XEvent through this struct.
        int type;
        unsigned long serial;
        Bool send_event;
        Display* display;
        Drawable drawable;
        XID damage;
        int level;
        Bool more;
        Time timestamp;
        XRectangle area;
        XRectangle geometry;
    };
    // At this level the server reports each drawing as it happens, so the collected damage need
    // not be cleared to get further reports.
    static constexpr int kReportRawRectangles = 0;
    // An offset to the extension's event base, which is known only after query_extension.
    static constexpr int kNotify = 0;

    DamageLibrary() : library_("libXdamage.so.1") {
        bind_symbol(library_, query_extension, "XDamageQueryExtension");
        bind_symbol(library_, create, "XDamageCreate");
    }

    bool usable() const { return query_extension && create; }

    Bool (*query_extension)(Display*, int*, int*) = nullptr;
    // The damage object lives until the connection closes.
    XID (*create)(Display*, Drawable, int) = nullptr;

private:
    platform::DynamicLibrary library_;
};

// Counts the X errors of a block instead of ending the program, as the library's default
// handler does: a window may be gone by the time a request names it. The handler is the
// whole program's, so no other thread may use the X library meanwhile.
class ErrorTrap {
public:
    explicit ErrorTrap(const XLibrary& xlib) : xlib_(xlib) {
        errors_ = 0;
        previous_ = xlib_.set_error_handler(&ErrorTrap::count);
    }
    ~ErrorTrap() { xlib_.set_error_handler(previous_); }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    int errors() const { return errors_; }

private:
    static int count(Display*, XErrorEvent*) {
        ++errors_;
        return 0;
    }

    // Static because an X error handler gets no pointer to an object of the caller's. One count
    // serves all traps and each new trap resets it, so two traps must not overlap.
    static inline std::atomic<int> errors_{0};
    const XLibrary& xlib_;
    XLibrary::ErrorHandler previous_ = nullptr;
};

// Position of a colour channel's low bit in a pixel, from its mask.
int mask_shift(unsigned long mask) {
    // The mask 0xff0000 is shifted 16 times before its low bit is set, which gives 16. A zero mask
    // gives 0 instead of looping for ever.
    int shift = 0;
    while (mask != 0 && (mask & 1u) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

std::optional<Screenshot> Screenshot::take(const PrivateXServer& x, int width, int height) {
    XLibrary xlib;
    if (!xlib.usable()) return std::nullopt;
    Display* display = xlib.open_display(x.display().c_str());
    if (!display) return std::nullopt;
    std::optional<Screenshot> shot;
    // Reads the root window, so the picture shows the screen with whatever windows are visible on
    // it. The size must fit the screen: X answers a larger rectangle with an error instead of an
    // image.
    XImage* image = xlib.get_image(display, xlib.root_window(display), 0, 0, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), AllPlanes, ZPixmap);
    // The loop below reads pixels as 32-bit words; an image of another layout gives no screenshot.
    if (image && image->bits_per_pixel == 32) {
        shot.emplace();
        shot->width_ = width;
        shot->height_ = height;
        shot->rgb_.resize(static_cast<std::size_t>(width) * height * 3);
        const int red = mask_shift(image->red_mask);
        const int green = mask_shift(image->green_mask);
        const int blue = mask_shift(image->blue_mask);
        for (int y = 0; y < height; ++y) {
            // Rows are found by bytes_per_line, since a row may be padded beyond its pixels.
            const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::size_t>(y) *
                                                                                      image->bytes_per_line);
            for (int px = 0; px < width; ++px) {
                const std::uint32_t value = row[px];
                const std::size_t at = (static_cast<std::size_t>(y) * width + px) * 3;
                // The cast to 8 bits drops the channels above the wanted one: 0x112233 shifted by
                // 8 is 0x1122, of which 0x22 stays.
                shot->rgb_[at] = static_cast<std::uint8_t>(value >> red);
                shot->rgb_[at + 1] = static_cast<std::uint8_t>(value >> green);
                shot->rgb_[at + 2] = static_cast<std::uint8_t>(value >> blue);
            }
        }
    }
    // The image carries its own destroy function, so no further library symbol is needed to free
    // it.
    if (image) image->f.destroy_image(image);
    xlib.close_display(display);
    return shot;
}

bool Screenshot::save_png(const std::filesystem::path& png) const {
    const std::filesystem::path raw = png.string() + ".rgb";
    write_file_bytes(raw, rgb_);
    // The raw file has no header, so convert must be told the size, the depth and the order of the
    // channels.
    const bool written = run_shell("convert -size " + std::to_string(width_) + "x" + std::to_string(height_) +
                                     " -depth 8 rgb:" + raw.string() + " " + png.string())
                             .status == 0;
    std::filesystem::remove(raw);
    return written;
}

Rgb Screenshot::at(int x, int y) const {
    // A position outside the picture gives a default Rgb instead of a failure. Boxes given to
    // count, bounds and row_runs may therefore reach past the edge, but their test is still asked
    // about those pixels.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    const std::size_t at = (static_cast<std::size_t>(y) * width_ + x) * 3;
    return {rgb_[at], rgb_[at + 1], rgb_[at + 2]};
}

int Screenshot::count(const PixelBox& box, const PixelTest& test) const {
    // x1 and y1 of a box are exclusive: the box {2, 3, 5, 4} covers three pixels, and an empty or
    // inverted one counts 0.
    int n = 0;
    for (int y = box.y0; y < box.y1; ++y)
        for (int x = box.x0; x < box.x1; ++x)
            if (test(at(x, y))) ++n;
    return n;
}

std::optional<PixelBox> Screenshot::bounds(const PixelBox& box, const PixelTest& test) const {
    std::optional<PixelBox> found;
    for (int y = box.y0; y < box.y1; ++y)
        for (int x = box.x0; x < box.x1; ++x) {
            if (!test(at(x, y))) continue;
            if (!found) {
                // The result is exclusive at its far side like the input, hence the + 1. Matches
                // at (7, 2) and (3, 4) start as {7, 2, 8, 3} and grow to {3, 2, 8, 5}.
                found = PixelBox{x, y, x + 1, y + 1};
                continue;
            }
            found->x0 = std::min(found->x0, x);
            found->y0 = std::min(found->y0, y);
            found->x1 = std::max(found->x1, x + 1);
            found->y1 = std::max(found->y1, y + 1);
        }
    return found;
}

std::vector<PixelBox> Screenshot::row_runs(const PixelBox& box, const PixelTest& test, int gap) const {
    // Groups matching rows into runs that bridge up to `gap` rows without a match. With a gap of
    // 1, matches in rows 10, 11, 13 and 16 give the runs 10 to 14 and 16 to 17, ends exclusive: 13
    // - 11 is within gap + 1, 16 - 13 is not. Each run keeps the full width of the box, not that
    // of its matches.
    std::vector<PixelBox> runs;
    int last_row = -1000000;
    for (int y = box.y0; y < box.y1; ++y) {
        bool any = false;
        for (int x = box.x0; x < box.x1 && !any; ++x) any = test(at(x, y));
        if (!any) continue;
        if (!runs.empty() && y - last_row <= gap + 1)
            runs.back().y1 = y + 1;
        else
            runs.push_back(PixelBox{box.x0, y, box.x1, y + 1});
        last_row = y;
    }
    return runs;
}

PixelTest near_colour(Rgb colour, int tolerance) {
    // Captures by value, so the test may outlive this call. The tolerance is inclusive and applies
    // to each channel by itself: 200 with a tolerance of 10 accepts 190 to 210.
    return [colour, tolerance](const Rgb& p) {
        return std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
               std::abs(p.b - colour.b) <= tolerance;
    };
}

bool request_window_close(const PrivateXServer& x, unsigned long window) {
    XLibrary xlib;
    if (!xlib.usable()) return false;
    Display* display = xlib.open_display(x.display().c_str());
    if (!display) return false;
    XEvent event{};
    // The message a window manager sends when the user closes a window: the program is asked and
    // decides itself, while killing the client would skip its own shutdown.
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = xlib.intern_atom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(xlib.intern_atom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask the server delivers the event to the client that created the window. A
    // nonzero result tells that the event could be sent, not that the program has acted on it.
    const bool sent = xlib.send_event(display, window, False, NoEventMask, &event) != 0;
    xlib.flush(display);
    xlib.close_display(display);
    return sent;
}

::testing::AssertionResult wait_for_frames(const PrivateXServer& x, unsigned long window, int count,
                                           std::chrono::milliseconds limit) {
    XLibrary xlib;
    DamageLibrary damage;
    if (!xlib.usable() || !damage.usable()) return ::testing::AssertionFailure() << "libX11 or libXdamage is missing";
    Display* display = xlib.open_display(x.display().c_str());
    if (!display) return ::testing::AssertionFailure() << "cannot open display " << x.display();
    // Declared after xlib and so destroyed before it: the old handler is put back while the
    // library is still held. Errors that arrive during close_display are counted too.
    const ErrorTrap trap(xlib);
    int event_base = 0;
    int error_base = 0;
    if (!damage.query_extension(display, &event_base, &error_base)) {
        xlib.close_display(display);
        return ::testing::AssertionFailure() << "display " << x.display() << " has no damage extension";
    }
    damage.create(display, window, DamageLibrary::kReportRawRectangles);
    // Brings the DestroyNotify that ends the wait when the window goes. This request and the one
    // before it may still be queued; the sync below makes the server handle them, so an error for
    // a window already gone is counted by the time trap is asked.
    xlib.select_input(display, window, StructureNotifyMask);
    // Every report from here on is of drawing the server did after this call began.
    xlib.sync(display, False);
    // A window that is gone (its program closed it, or ended) draws no more frames.
    bool gone = trap.errors() > 0;
    int drawn = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (drawn < count && !gone) {
        // Empties the library's own queue before polling: events it has already read from the
        // socket would not make poll return.
        while (drawn < count && !gone && xlib.pending(display) > 0) {
            XEvent event{};
            xlib.next_event(display, &event);
            if (event.type == DestroyNotify && event.xdestroywindow.window == window) gone = true;
            if (event.type != event_base + DamageLibrary::kNotify) continue;
            const auto& notify = reinterpret_cast<const DamageLibrary::NotifyEvent&>(event);
            // Only a report that covers the whole window counts as a frame. In a window of 800 by
            // 600, a drawing of 800 by 20 is passed over.
            if (notify.area.width == notify.geometry.width && notify.area.height == notify.geometry.height) ++drawn;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Checked after the queue is emptied, so frames that arrived just before the deadline
        // still count.
        if (drawn >= count || gone || left.count() <= 0) break;
        pollfd readable{xlib.connection_number(display), POLLIN, 0};
        // Sleeps until the server sends something or the time is up. The result is not needed,
        // because the loop looks at the queue and the clock again either way.
        poll(&readable, 1, static_cast<int>(left.count()));
    }
    xlib.close_display(display);
    // A window that went away counts as success, so input that closes its window does not fail the
    // step.
    if (drawn >= count || gone) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "window " << window << " drew " << drawn << " of " << count
                                         << " frames within " << limit.count() << " ms";
}

WindowInput::WindowInput(const PrivateXServer& x, unsigned long window) : x_(x), window_(window) {}

::testing::AssertionResult WindowInput::send(const std::string& command) const {
    const ShellResult sent = run_shell(x_.env() + "xdotool " + command);
    if (sent.status != 0) return ::testing::AssertionFailure() << "xdotool " << command << ": " << sent.output;
    // Counting starts after xdotool has ended, so a window that stays open must keep drawing for
    // the step to succeed.
    return wait_for_frames(x_, window_, kFramesPerInput, kInputLimit);
}

::testing::AssertionResult WindowInput::move(int x, int y) const {
    return send("mousemove " + std::to_string(x) + " " + std::to_string(y));
}

::testing::AssertionResult WindowInput::click(int x, int y, bool ctrl) const {
    // Each part of the click is a step of its own with its own wait for frames, so a program that
    // reads its input once per frame sees the move, the press and the release apart. The first
    // failing step ends the click and gives its message.
    if (auto moved = move(x, y); !moved) return moved;
    if (ctrl) {
        if (auto held = send("keydown ctrl"); !held) return held;
    }
    if (auto pressed = send("mousedown 1"); !pressed) return pressed;
    if (auto released = send("mouseup 1"); !released) return released;
    if (ctrl) return send("keyup ctrl");
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult WindowInput::key(const std::string& chord) const {
    if (!safe_word(chord)) return ::testing::AssertionFailure() << "not a key chord: " << chord;
    // Press and release are separate steps, so the chord is held down while frames are drawn.
    if (auto pressed = send("keydown " + chord); !pressed) return pressed;
    return send("keyup " + chord);
}

::testing::AssertionResult WindowInput::type(const std::string& text) const {
    if (!safe_word(text)) return ::testing::AssertionFailure() << "text to type holds a character the shell may read: " << text;
    return send("type " + text);
}

// Accepts words such as "ctrl+s", "F5" or "1.5" and refuses the empty text, spaces, quotes and
// "$". A minus is refused as well, so no text can be read as an option of xdotool.
bool WindowInput::safe_word(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '_') return false;
    }
    return true;
}

unsigned long find_window(const PrivateXServer& x, const std::string& name, std::chrono::seconds limit) {
    // With --sync xdotool waits until a visible window matches, and timeout ends that wait with a
    // nonzero status, which gives 0. The name is a regular expression to xdotool and stands in
    // single quotes, so it must not hold one.
    const auto result = run_shell(x.env() + "timeout " + std::to_string(limit.count()) +
                                    " xdotool search --sync --onlyvisible --name '" + name + "'");
    if (result.status != 0) return 0;
    // strtoul stops at the first newline, so of several matches the first one listed is returned.
    return std::strtoul(result.output.c_str(), nullptr, 10);
}

}  // namespace telmora::test
