// Closing other programs' windows by their exact title (the browser window that showed the
// sign-in page). Opens a display connection of its own per call, so any thread may use it.
#pragma once

#include <string_view>

#include "platform/window_title_text.h"

namespace pelsar::platform {

// Asks every visible top-level window titled exactly `title` to close; true when at least one
// was asked. False without an X display. Never waits for the windows to go.
bool close_windows_by_title(std::string_view title);

}  // namespace pelsar::platform
