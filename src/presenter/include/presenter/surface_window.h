// The embedded surface: a plain X11 child window of the main window, placed exactly over the web
// UI's stream view, which the presenter wraps in an SDL window. Keyboard focus follows the mouse
// onto it and back, its key events are counted (and repeats told apart), the local cursor is
// invisible over it, a focus that the web view took away is taken back, and keys pressed but
// never arriving are diagnosed. Everything here runs on the main thread except the published
// placement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "presenter/surface_types.h"
#include "shell/shell.h"

namespace pelsar::stream {

tl::expected<std::uint64_t, std::string> create_surface_window(std::uint64_t main_window,
                                                               SurfaceRect rect);
// Creates the surface on first use, moves it to `rect` and shows or hides it.
tl::expected<void, std::string> place_surface(const shell::App& app, SurfaceRect rect,
                                              bool visible);
// Hides the surface, gives the keyboard focus back and forgets the placement.
void hide_surface_window();
// Retires the surface window (destroyed at the next presenter step) and puts a fresh one at the
// same place.
void refresh_surface();
// Destroys a window that refresh_surface retired.
void destroy_retired_surface();
// A button went down on the embedded surface (seen by SDL, the one client that may select
// button presses on it): it takes the keyboard focus.
void surface_button_down();
// Takes the keyboard focus back onto the surface when the pointer is over it and the main
// window is in front.
void restore_surface_focus();
// Keys pressed on the keyboard while none reaches the surface: true when it is time to report.
bool watch_unreceived_keys(bool has_focus);
std::string describe_focus();
bool surface_has_focus();
// Gives the keyboard focus back to the window that had it before the surface took it.
void give_focus_back();
// The main window regained focus: re-show a surface that was shown.
void replace_surface_on_focus(const shell::App& app);

std::optional<SurfacePlacement> surface_placement_get();
void surface_placement_set(std::optional<SurfacePlacement> placement);

// Counters of key events that reached the surface: all of them, and the non-repeat presses.
std::uint32_t surface_key_messages();
std::uint32_t surface_window_keys();

// Sets the keyboard focus on an X window of GDK's display, the error trapped. Used by the
// surface and by the presenter's fullscreen window.
bool set_x_focus(std::uint64_t window);
// The class name of the window holding the keyboard focus in the foreground: WM_CLASS of its
// toplevel and the executable of its process (for the held-key and missing-key warnings).
std::string describe_foreground_window();

}  // namespace pelsar::stream
