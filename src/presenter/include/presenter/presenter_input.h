// The presenter's input half: the bridge between SDL's events and window state and the input
// capture. It opens and closes gamepads, feeds every event to the capture, takes the screenshot
// keys of the fullscreen window, pushes keypad and scope changes, plays the host's rumble,
// keeps grabs and relative mode with the fullscreen window's focus and carries out the hotkey
// requests. Main thread only, inside a step.
#pragma once

#include <SDL2/SDL.h>

#include <memory>
#include <vector>

#include "input/input_capture.h"
#include "input/rumble.h"
#include "presenter/presenter_start.h"
#include "presenter/sdl_handles.h"

namespace pelsar::stream {

class PresenterService;

// The SDL event as the capture takes it; none for events it does not use.
std::optional<input::Event> to_input_event(const SDL_Event& event, Uint32 window_id);

// The relative-mouse speed hint for a video of `sw` × `sh` shown on an `ow` × `oh` output: "0.5000"
// for 1280×720 on 2560×1440; "1.0000" with PELSAR_MOUSE_RAW set or a size unknown.
std::string relative_speed_scale(int ow, int oh, std::uint32_t sw, std::uint32_t sh, bool raw);

class SurfaceInput {
  public:
    // `presenter` outlives the input: it owns the surface that holds it.
    SurfaceInput(PresenterService& presenter, const PresenterStart& registry, bool fullscreen,
                 std::int32_t width, std::int32_t height);
    ~SurfaceInput();
    SurfaceInput(const SurfaceInput&) = delete;
    SurfaceInput& operator=(const SurfaceInput&) = delete;

    InputCapture& capture() { return *capture_; }
    void handle_events(SDL_Window* window, const std::vector<SDL_Event>& events);
    void apply_settings();
    void apply_rumble();
    void focus_step(SDL_Window* window, SDL_Renderer* renderer, std::uint32_t video_w,
                    std::uint32_t video_h);
    void hotkey_requests();
    void apply_relative_mouse_settings(SDL_Renderer* renderer, std::uint32_t video_w,
                                       std::uint32_t video_h);
    bool focused() const { return focused_; }
    // A new stream arrived at this surface.
    void new_stream() {
        capture_->reset_for_new_stream();
        cursor_warned_ = false;
    }
    void close(SDL_Window* window);

  private:
    bool screenshot_key(const SDL_Event& event);

    PresenterService& presenter_;
    std::shared_ptr<InputSettings> settings_;
    std::shared_ptr<RumbleQueue> rumble_;
    std::unique_ptr<InputCapture> capture_;
    std::vector<std::pair<SDL_JoystickID, SdlGameController>> pads_;
    bool fullscreen_;
    bool focused_ = false;
    bool rerequested_ = false;
    bool cursor_warned_ = false;
    // The screenshot keys while the fullscreen window is in front.
    bool armed_ = false, win_held_ = false, shift_held_ = false, chord_ = false;
};

}  // namespace pelsar::stream
