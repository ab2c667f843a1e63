#pragma once
// An ImGui context without a window or renderer, for widget tests: fixed display
// size, the built-in font, and frames stepped by hand.

#include <imgui.h>

namespace telmora::test {

class HeadlessImGui {
public:
    HeadlessImGui() {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800.0f, 600.0f);
        io.DeltaTime = 1.0f / 60.0f;
    }
    ~HeadlessImGui() { ImGui::DestroyContext(context_); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    // Builds the font atlas; call after adding fonts, before the first frame.
    void build_fonts() {
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }

    void new_frame(float delta_seconds) {
        if (!ImGui::GetIO().Fonts->IsBuilt()) build_fonts();
        ImGui::GetIO().DeltaTime = delta_seconds;
        ImGui::NewFrame();
    }
    void end_frame() { ImGui::Render(); }

    // Starts a frame with one window of the given size at the origin.
    void begin_window(const char* name, ImVec2 size, ImGuiWindowFlags flags = 0) {
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(size);
        ImGui::Begin(name, nullptr, flags | ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    }

private:
    ImGuiContext* context_ = nullptr;
};

}  // namespace telmora::test
