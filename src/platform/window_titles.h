// Closing other programs' windows by their exact title (the browser window that showed the
// sign-in page). Opens a display connection of its own per call, so any thread may use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelsar::platform {

// Asks every visible top-level window titled exactly `title` to close; true when at least one
// was asked. False without an X display. Never waits for the windows to go.
bool close_windows_by_title(std::string_view title);

// UTF-16 code units of valid UTF-8 `text`.
std::u16string to_utf16(std::string_view text);

// The title as the comparison reads it: at most 511 UTF-16 units; none for an empty title or
// one that is not valid text in its encoding (`utf8` false: Latin-1, as WM_NAME's STRING).
std::optional<std::u16string> readable_title(std::string_view bytes, bool utf8);

// True when the window's readable title is exactly `wanted`.
bool match_window_title(const std::optional<std::u16string>& title, const std::u16string& wanted);

}  // namespace pelsar::platform
