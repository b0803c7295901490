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

#include "shell/shell.h"
#include "stream/surface_window.h"

namespace pelsar::stream {

// What the stream manager hands the presenter: a view of its connection slot (a stream is live
// exactly while the slot holds a connection), the emitters of stream:hotkey and stream:capture,
// and the metrics collector's presented-frame report.
struct PresenterRegistry {
    std::function<bool()> live;
    std::function<void(std::string_view)> emit_hotkey;
    std::function<void(bool)> emit_capture;
    std::function<void(std::uint32_t frame_id, std::chrono::steady_clock::time_point)>
        frame_presented;
};

// Fills the registry (replacing what a previous call gave) and, on the first call, starts the
// ticker `pelsar-presenter`.
void start_presenter(shell::App app, PresenterRegistry registry);
// The application the presenter was started with; none before.
std::optional<shell::App> presenter_app();

// Posts one step unless one is pending; false once the main loop takes no more closures.
bool request_presenter_wake();
// One step; main thread only.
void presenter_wake();
// The registry's view of the connection slot: a stream is live.
bool presenter_live();

// Decoded pictures as the presenter reads them from the decoder's one-picture mailbox: the
// newest picture (which stays in the mailbox) and the count of pictures published so far.
enum class PictureLayout { I420, Nv12 };
struct PresenterPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PictureLayout layout = PictureLayout::I420;
    std::array<const std::uint8_t*, 3> planes{};  // Y, U, V or Y, UV
    std::array<int, 3> line_sizes{};
    std::uint32_t frame_id = 0;
    std::shared_ptr<const void> owner;  // keeps the planes alive
};
struct LatestPicture {
    std::shared_ptr<const PresenterPicture> picture;
    std::uint64_t published = 0;
};
struct PictureSource {
    std::function<LatestPicture()> latest;
    std::function<void()> clear;
};
void set_picture_source(PictureSource source);
// Empties the mailbox so an old stream's last picture is never shown again.
void clear_presented_picture();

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

// The drawing step (presenter_draw.cpp); main thread only.
void presenter_tick(const std::optional<SurfaceTarget>& target, bool live);

}  // namespace pelsar::stream
