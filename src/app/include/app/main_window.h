// Finishing the main window once the shell is ready, and the window events the program
// reacts to for the rest of the run.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace pelsar::app {

// True when the main window's title bar and frame are to go: PELSAR_DECORATIONS is "0", or,
// with the variable unset, a Wayland session under a tiling compositor.
bool should_remove_decorations();

// "Pelsár v<version>" for builds against a development service; none otherwise.
std::optional<std::string> development_title(std::string_view version, bool development_api);

}  // namespace pelsar::app
