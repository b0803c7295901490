// Presenter scheduling: every SDL call of the program runs on the main loop, in steps posted by
// a ticker thread every 4 ms and by the video decoder after each new picture, at most one step
// queued at a time. A step advances the fullscreen hold, chooses what to draw into (the
// fullscreen window, the embedded surface or nothing) and draws.
//
// `PresenterService` is the presenter of the program: the set-up makes one, hands it to the
// surface commands, the stream services and the transfer side, and retires it at shutdown. It
// owns the registry the stream manager fills, the settings the commands write, the fullscreen
// hold, the overlay slot, the surface window, the latest-frame slot, the waker and its ticker and
// the main thread's drawing state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <SDL2/SDL_events.h>

#include "media/presenter_waker.h"

#include "presenter/fullscreen_hold.h"
#include "presenter/overlay.h"
#include "presenter/presenter_start.h"
#include "presenter/surface_window.h"
#include "shell/shell.h"

namespace pelsar::stream {

class PresenterTicker;
struct Presenter;

struct DesktopPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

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

// Who sees every step's events after the input capture: the transfer channel takes the dropped
// files there and keeps the clipboard in step. `in_stream` is the input capture's capture-active
// flag, false without a surface. Called on the main thread.
using StepEventsHandler = std::function<void(const std::vector<SDL_Event>& events, bool in_stream)>;

// Held by a shared pointer: the steps and the connection slot's listener reach it weakly, so a
// step still queued when it is gone does nothing.
class PresenterService : public std::enable_shared_from_this<PresenterService> {
  public:
    PresenterService();
    // Retires what retire() has not; SDL's objects of a surface still open are then left to the
    // end of the process (off the main thread, or with the display gone, they cannot be
    // destroyed safely).
    ~PresenterService();
    PresenterService(const PresenterService&) = delete;
    PresenterService& operator=(const PresenterService&) = delete;

    // Fills the registry with the stream manager's connection slot (a stream is live exactly
    // while it holds a connection), the stream:hotkey and stream:capture emitters and the metrics
    // collector, replacing what a previous call gave. The first call also makes the waker and
    // starts the ticker `pelsar-presenter`.
    void start(shell::App app, PresenterStart start);
    // Main thread, at shutdown: joins the ticker, closes the surface (its input, textures,
    // renderer and window in that order), takes the surface window's event filter out and
    // forgets the registry. Steps do nothing from then on. Harmless twice.
    void retire();

    // The application the presenter was started with; none before start and after retire.
    std::optional<shell::App> app() const;

    // One step; main thread only.
    void wake();
    // The registry's connection slot holds a connection.
    bool live() const;
    // Pictures presented since the presenter was made.
    std::uint64_t presented_frame_count() const;

    // Fullscreen wanted: set by the commands, the hotkeys, the hold and the presenter itself. A
    // change is logged and told to the page ("fullscreen:on" / "fullscreen:off" on
    // stream:hotkey); turning it off also ends any hold.
    void set_fullscreen_state(bool on);
    bool fullscreen_wanted() const;

    void set_fullscreen_anchor(std::optional<DesktopPoint> anchor);
    std::optional<DesktopPoint> fullscreen_anchor() const;

    // Covered: the web UI hid the surface behind a dialog; it counts as a place to draw.
    void set_surface_covered(bool covered);
    bool surface_covered() const;

    void set_vsync_wanted(bool enabled);
    bool vsync_wanted() const;

    // Set once by the set-up before the presenter starts; main thread.
    void set_step_events_handler(StepEventsHandler handler);

    FullscreenHold& fullscreen_hold() { return hold_; }
    // Body of stream_hold_fullscreen: whether fullscreen is wanted at the call.
    bool hold_fullscreen();
    // Called by the stream stop after it noted whether fullscreen was held.
    void release_fullscreen_hold();
    // Advances the hold inside a step; may end fullscreen.
    void advance_fullscreen_hold(bool live);

    OverlaySlot& overlay() { return overlay_; }
    const OverlaySlot& overlay() const { return overlay_; }
    SurfaceWindow& surface() { return surface_; }

    // The screenshot request: set by the screenshot keys, taken by the next drawn picture.
    void request_screenshot();
    bool take_screenshot_request();

    // Where a stream's video decoder hands its pictures: this presenter's slot, its stream size
    // and, from the first start on, its waker. Any thread.
    FrameOutlet frame_outlet() const;
    LatestFrameSlot& latest_frames() { return *frames_; }
    const StreamSize& stream_size() const { return *stream_size_; }

    // A ticker runs: from the first start (unless its thread could not start) until retire.
    bool ticking() const;
    // Something may have come to draw (a stream, a placement, fullscreen): steps resume at once.
    // Any thread; nothing before the presenter runs.
    void nudge();

    // Inside a step (presenter_draw.cpp).
    void count_presented_frame();
    std::optional<PresenterStart> registry_copy() const;
    void pass_step_events(const std::vector<SDL_Event>& events, bool in_stream);
    struct DrawingDrop {
        void operator()(Presenter* drawing) const;
    };

  private:
    mutable std::mutex registry_mutex_;
    std::optional<PresenterStart> items_;
    std::optional<shell::App> app_;

    mutable std::mutex wanted_mutex_;
    bool wanted_ = false;
    mutable std::mutex anchor_mutex_;
    std::optional<DesktopPoint> anchor_;
    std::atomic<bool> covered_{false};
    std::atomic<bool> vsync_{false};
    std::atomic<std::uint64_t> presented_{0};
    std::atomic<bool> screenshot_requested_{false};
    NoSurfaceWatch watch_;  // main thread

    FullscreenHold hold_;
    OverlaySlot overlay_;
    SurfaceWindow surface_;
    StepEventsHandler step_events_;  // main thread

    const std::shared_ptr<LatestFrameSlot> frames_ = std::make_shared<LatestFrameSlot>();
    const std::shared_ptr<StreamSize> stream_size_ = std::make_shared<StreamSize>();
    // The waker and the ticker's slot are read from any thread; retire empties the ticker's slot
    // before joining.
    mutable std::mutex ticker_mutex_;
    std::shared_ptr<PresenterWaker> waker_;
    std::shared_ptr<PresenterTicker> ticker_;
    std::unique_ptr<Presenter, DrawingDrop> drawing_;  // main thread
    bool retired_ = false;                             // main thread
};

}  // namespace pelsar::stream
