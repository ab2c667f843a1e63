#pragma once
// Text that wraps inside the window it is drawn in: the messages of popups, modals and
// tooltips, which must neither run past their window nor take it past the display.

#include <imgui.h>

#include <string_view>

namespace telmora::gui {

// Font sizes in a line of text in a window that sizes itself to its content.
inline constexpr float kReadableLineEms = 35.0f;

// Screen x at which text drawn at the cursor wraps: the content edge of a window with a
// size of its own; in a window that sizes itself to its content (which has no edge to
// wrap at yet) a readable line of kReadableLineEms font sizes. Never beyond where the
// display ends, less the window's padding.
float wrap_right_edge();

// `text` wrapped at wrap_right_edge(), in the text colour or in `colour`.
void wrapped_text(std::string_view text);
void wrapped_text(const ImVec4& colour, std::string_view text);

// A tooltip of `text`, wrapped.
void wrapped_tooltip(std::string_view text);

}  // namespace telmora::gui
