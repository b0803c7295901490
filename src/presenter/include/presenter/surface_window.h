// The embedded surface: a plain X11 child window of the main window, placed exactly over the web
// UI's stream view, which the presenter wraps in an SDL window. Keyboard focus follows the mouse
// onto it and back, its key events are counted (and repeats told apart), the local cursor is
// invisible over it, a focus that the web view took away is taken back, and keys pressed but
// never arriving are diagnosed. Everything here runs on the main thread except the published
// placement. The presenter owns the one surface window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "presenter/surface_types.h"
#include "shell/shell.h"

namespace pelsar::stream {

class SurfaceWindow {
  public:
    // `nudge` asks the presenter for a step: a new placement may bring something to draw.
    explicit SurfaceWindow(std::function<void()> nudge);
    // Takes the event filter out when retire() has not.
    ~SurfaceWindow();
    SurfaceWindow(const SurfaceWindow&) = delete;
    SurfaceWindow& operator=(const SurfaceWindow&) = delete;

    // Creates the surface on first use, moves it to `rect` and shows or hides it.
    tl::expected<void, std::string> place(const shell::App& app, SurfaceRect rect, bool visible);
    // Hides the surface, gives the keyboard focus back and forgets the placement.
    void hide();
    // Retires the surface window (destroyed at the next presenter step) and puts a fresh one at
    // the same place.
    void refresh();
    // Destroys a window that refresh retired.
    void destroy_retired();
    // A button went down on the embedded surface (seen by SDL, the one client that may select
    // button presses on it): it takes the keyboard focus.
    void button_down();
    // Takes the keyboard focus back onto the surface when the pointer is over it and the main
    // window is in front.
    void restore_focus();
    // Keys pressed on the keyboard while none reaches the surface: true when it is time to
    // report.
    bool watch_unreceived_keys(bool has_focus);
    // True once a step has taken the keyboard's state with the focus on the surface: presses from
    // then on count, keys already down do not.
    bool watching_keys() const;
    std::string describe_focus() const;
    bool has_focus() const;
    // Gives the keyboard focus back to the window that had it before the surface took it.
    void give_focus_back();
    // The main window regained focus: re-show a surface that was shown.
    void replace_on_focus(const shell::App& app);

    // Any thread.
    std::optional<SurfacePlacement> placement() const;
    void set_placement(std::optional<SurfacePlacement> placement);

    // Counters of key events that reached the surface: all of them, and the non-repeat presses.
    std::uint32_t key_messages() const;
    std::uint32_t window_keys() const;

    // At shutdown: the event filter comes out and the windows and the cursor are destroyed.
    void retire();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Sets the keyboard focus on an X window of GDK's display, the error trapped. Used by the
// surface and by the presenter's fullscreen window.
bool set_x_focus(std::uint64_t window);
// The class name of the window holding the keyboard focus in the foreground: WM_CLASS of its
// toplevel and the executable of its process (for the held-key and missing-key warnings).
std::string describe_foreground_window();

}  // namespace pelsar::stream
