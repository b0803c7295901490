// Presenter scheduling: every SDL call of the program runs on the main loop, in steps posted by
// a ticker thread every 4 ms and by the video decoder after each new picture, at most one step
// queued at a time. A step advances the fullscreen hold, chooses what to draw into (the
// fullscreen window, the embedded surface or nothing) and draws. This header also holds the
// process-wide presenter settings the surface commands write.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <SDL2/SDL_events.h>

#include "presenter/presenter_start.h"
#include "presenter/surface_window.h"
#include "shell/shell.h"

namespace pelsar::stream {

// Fills the registry with the stream manager's connection slot (a stream is live exactly while
// it holds a connection), the stream:hotkey and stream:capture emitters and the metrics
// collector, replacing what a previous call gave. The first call also sets the process-wide
// waker and starts the ticker `pelsar-presenter`.
void start_presenter(shell::App app, PresenterStart start);
// The application the presenter was started with; none before.
std::optional<shell::App> presenter_app();

// One step; main thread only.
void presenter_wake();
// The registry's connection slot holds a connection.
bool presenter_live();
// Pictures presented since the process started.
std::uint64_t presented_frame_count();

// Fullscreen wanted: set by the commands, the hotkeys, the hold and the presenter itself. A
// change is logged and told to the page ("fullscreen:on" / "fullscreen:off" on stream:hotkey);
// turning it off also ends any hold.
void set_fullscreen_state(bool on);
bool fullscreen_wanted();

struct DesktopPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
void set_fullscreen_anchor(std::optional<DesktopPoint> anchor);
std::optional<DesktopPoint> fullscreen_anchor();

// Covered: the web UI hid the surface behind a dialog; it counts as a place to draw.
void set_surface_covered(bool covered);
bool surface_covered();

void set_vsync_wanted(bool enabled);
bool vsync_wanted();

// Who sees every step's events after the input capture: the transfer channel takes the dropped
// files there and keeps the clipboard in step. `in_stream` is the input capture's capture-active
// flag, false without a surface. Set once before the presenter starts; called on the main thread.
using StepEventsHandler = std::function<void(const std::vector<SDL_Event>& events, bool in_stream)>;
void set_step_events_handler(StepEventsHandler handler);

// What a step draws into.
struct FullscreenTarget {};
struct EmbeddedTarget {
    SurfacePlacement placement;
};
using SurfaceTarget = std::variant<FullscreenTarget, EmbeddedTarget>;

// The target of a step, from the stream's liveness, the hold and the recorded placement.
std::optional<SurfaceTarget> choose_target(bool live, bool hold_ahead, bool wanted,
                                           std::optional<SurfacePlacement> placement);

// Watches for a live stream that has nothing to draw into: one WARN after 3 whole seconds.
class NoSurfaceWatch {
  public:
    void step(bool live, bool has_target, bool covered, std::chrono::steady_clock::time_point now);

  private:
    std::optional<std::chrono::steady_clock::time_point> since_;
    bool warned_ = false;
};

}  // namespace pelsar::stream
