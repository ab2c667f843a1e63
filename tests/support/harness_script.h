#pragma once
// The mouse and key script of portal_harness: one action per line, before a frame,
// fed into ImGui's input as a user's hand would give it.
//   FRAME move|press|release POS [shift]   left button (Shift held when "shift")
//   FRAME mpress|mrelease POS              middle button
//   FRAME wheel POS STEPS [shift|ctrl]     wheel notches (positive zooms in)
//   FRAME dblclick POS                     a double click, over four frames
//   FRAME key NAME                         Home, Left, Right, Up, Down, Plus, Minus, Backspace
// POS is "X,Y" in window pixels, or "spec:FX,FY" / "psd:FX,FY" fractions of a picture.

#include <map>
#include <string>

#include <imgui.h>

namespace telmora::test {

struct ScriptAction {
    std::string kind;
    std::string target;  // "", "spec" or "psd"
    float x = 0.0f;
    float y = 0.0f;
    bool shift = false;
    bool ctrl = false;
    float steps = 0.0f;  // wheel
    std::string key;     // key
};

// Actions by frame number; throws std::runtime_error naming the line of a bad one.
std::multimap<int, ScriptAction> read_script(const std::string& path);

// What the script holds down before a frame, and the one-frame events it sends.
class ScriptedInput {
public:
    // `position`: the action's place in window pixels (ignored by keys).
    void apply(const ScriptAction& action, ImVec2 position);
    // Writes the held state and this frame's events into ImGui's input before NewFrame.
    void feed(ImGuiIO& io);

private:
    ImVec2 position_{-1.0f, -1.0f};
    bool left_ = false;
    bool middle_ = false;
    bool shift_ = false;
    float wheel_ = 0.0f;
    bool wheel_shift_ = false;
    bool wheel_ctrl_ = false;
    std::string key_;
    int released_key_ = -1;
    // Frames left of a double click: 4 press, 3 release, 2 press, 1 release.
    int double_click_ = 0;
};

}  // namespace telmora::test
