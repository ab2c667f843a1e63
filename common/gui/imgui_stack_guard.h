#pragma once
// Lets a frame survive an exception thrown while windows, child regions, popups
// or tables were open. A guard made before drawing records how deep the window
// stack is; recover() ends everything begun since then (tables, tree nodes,
// groups, pushed ids and styles, child windows, popups, windows), so that the
// caller's own End() finds ImGui's stacks as it left them instead of tripping
// ImGui's consistency assertions. Make the guard right after the caller's Begin,
// before pushing anything: the caller's window is left with no pushed id or style.

namespace telmora {

class ImGuiStackGuard {
public:
    ImGuiStackGuard();

    // Call on the GUI thread in the same frame, after the exception was caught.
    void recover();

private:
    int window_depth_;
};

}  // namespace telmora
