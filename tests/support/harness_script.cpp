/*
 * Turns a text script into input for ImGui in two stages. Reading checks every line up front and
 * files the actions under their frame numbers, so a bad script fails before any frame is drawn
 * from it. During the run, apply only notes what an action changes, and feed then writes the
 * combined state into ImGui's input once per frame. Held buttons and Shift stay until another
 * action changes them, while wheel steps and keys are used up by the next feed.
 */
#include "tests/support/harness_script.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace telmora::test {

namespace {

constexpr float kDefaultDoubleClickTime = 0.30f;
// The second press of a scripted double click counts whatever time the frames took.
constexpr float kScriptedDoubleClickTime = 3600.0f;

bool takes_position(const std::string& kind) { return kind != "key"; }

bool known_kind(const std::string& kind) {
    for (const char* k : {"move", "press", "release", "mpress", "mrelease", "wheel", "dblclick", "key"}) {
        if (kind == k) return true;
    }
    return false;
}

bool known_key(const std::string& name) {
    for (const char* k : {"Home", "Left", "Right", "Up", "Down", "Plus", "Minus", "Backspace"}) {
        if (name == k) return true;
    }
    return false;
}

// Splits "spec:0.5,0.25" into target spec, x 0.5 and y 0.25. Without a colon the target stays
// empty, which marks window pixels. A number that std::stof cannot read throws too, and
// read_script adds the line to the message.
void parse_position(std::string where, ScriptAction& action) {
    const auto colon = where.find(':');
    if (colon != std::string::npos) {
        action.target = where.substr(0, colon);
        where = where.substr(colon + 1);
        if (action.target != "spec" && action.target != "psd") throw std::invalid_argument("unknown picture");
    }
    const auto comma = where.find(',');
    if (comma == std::string::npos) throw std::invalid_argument("no comma");
    action.x = std::stof(where.substr(0, comma));
    action.y = std::stof(where.substr(comma + 1));
}

// Reads what follows the frame number: the kind, then a key name or a position, the steps of a
// wheel, and at most one modifier.
ScriptAction parse_action(std::istringstream& words) {
    ScriptAction action;
    std::string where;
    if (!(words >> action.kind) || !known_kind(action.kind)) throw std::invalid_argument("unknown action");
    if (action.kind == "key") {
        if (!(words >> action.key) || !known_key(action.key)) throw std::invalid_argument("unknown key");
    } else {
        if (!(words >> where)) throw std::invalid_argument("no position");
        parse_position(where, action);
        if (action.kind == "wheel" && !(words >> action.steps)) throw std::invalid_argument("no steps");
    }
    std::string modifier;
    if (words >> modifier) {
        const bool left_action = action.kind == "move" || action.kind == "press" || action.kind == "release";
        // Shift goes with the left button's actions and the wheel, Ctrl with the wheel alone;
        // after other kinds any further word is an error.
        if (modifier == "shift" && (left_action || action.kind == "wheel")) {
            action.shift = true;
        } else if (modifier == "ctrl" && action.kind == "wheel") {
            action.ctrl = true;
        } else {
            throw std::invalid_argument("unknown modifier");
        }
    }
    if (words >> modifier) throw std::invalid_argument("trailing words");
    return action;
}

// Looks up the index into KeysDown that the backend assigned to the key. Plus and Minus have no
// entry here because feed sends them as characters.
int key_index(const ImGuiIO& io, const std::string& name) {
    if (name == "Home") return io.KeyMap[ImGuiKey_Home];
    if (name == "Left") return io.KeyMap[ImGuiKey_LeftArrow];
    if (name == "Right") return io.KeyMap[ImGuiKey_RightArrow];
    if (name == "Up") return io.KeyMap[ImGuiKey_UpArrow];
    if (name == "Down") return io.KeyMap[ImGuiKey_DownArrow];
    if (name == "Backspace") return io.KeyMap[ImGuiKey_Backspace];
    return -1;
}

}  // namespace

std::multimap<int, ScriptAction> read_script(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error(fmt::format("script {} cannot be read", path));
    // A multimap keeps equal keys in insertion order, so several actions for one frame stay in the
    // order of the script.
    std::multimap<int, ScriptAction> actions;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        int frame = 0;
        // Every parse error is rethrown with the path, the line number and the line itself, since
        // the inner messages say only what was wrong.
        try {
            if (!(words >> frame)) throw std::invalid_argument("no frame");
            actions.emplace(frame, parse_action(words));
        } catch (const std::exception& e) {
            throw std::runtime_error(fmt::format("script {} line {}: {} in \"{}\"", path, number, e.what(), line));
        }
    }
    return actions;
}

// Several actions may be applied before one feed: wheel steps add up, but a later key replaces an
// earlier one.
void ScriptedInput::apply(const ScriptAction& action, ImVec2 position) {
    if (takes_position(action.kind)) position_ = position;
    const std::string& kind = action.kind;
    // Shift follows the latest left-button action or move, so a drag must repeat "shift" on each
    // of its lines to keep it held.
    if (kind == "move" || kind == "press" || kind == "release") shift_ = action.shift;
    if (kind == "press") left_ = true;
    if (kind == "release") left_ = false;
    if (kind == "mpress") middle_ = true;
    if (kind == "mrelease") middle_ = false;
    if (kind == "wheel") {
        wheel_ += action.steps;
        wheel_shift_ = action.shift;
        wheel_ctrl_ = action.ctrl;
    }
    // The count starts the press and release sequence that feed plays over the next four frames.
    if (kind == "dblclick") double_click_ = 4;
    if (kind == "key") key_ = action.key;
}

void ScriptedInput::feed(ImGuiIO& io) {
    io.MousePos = position_;
    io.MouseDown[2] = middle_;
    io.KeyShift = shift_ || wheel_shift_;
    io.KeyCtrl = wheel_ctrl_;
    io.MouseWheel += wheel_;
    // A wheel's notches and modifiers last for its own frame only.
    wheel_ = 0.0f;
    wheel_shift_ = false;
    wheel_ctrl_ = false;
    io.MouseDoubleClickTime = kDefaultDoubleClickTime;
    if (double_click_ > 0) {
        // Even counts press and odd ones release. While the sequence runs, left_ is ignored; the
        // held state returns once the count reaches 0.
        io.MouseDown[0] = double_click_ % 2 == 0;
        // ImGui compares the time since the previous click with this limit at the moment of the
        // press, so it is widened for the second press only and reset by the next feed.
        if (double_click_ == 2) io.MouseDoubleClickTime = kScriptedDoubleClickTime;
        --double_click_;
    } else {
        io.MouseDown[0] = left_;
    }
    // A key stays down for one frame. The release comes before the new press, so that it cannot
    // undo a key set in this same call.
    if (released_key_ >= 0) {
        io.KeysDown[released_key_] = false;
        released_key_ = -1;
    }
    if (!key_.empty()) {
        if (key_ == "Plus") {
            io.AddInputCharacter('+');
        } else if (key_ == "Minus") {
            io.AddInputCharacter('-');
        } else if (const int index = key_index(io, key_); index >= 0) {
            io.KeysDown[index] = true;
            released_key_ = index;
        }
        key_.clear();
    }
}

}  // namespace telmora::test
