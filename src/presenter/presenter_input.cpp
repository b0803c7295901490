/*
 * Feeds the SDL events of one surface to its InputCapture and keeps cursor, grabs and relative
 * mouse mode in step with window focus. In a tick, the events come first, then changed settings
 * and queued rumble; after drawing, focus is compared with the previous tick and the requests that
 * the keys raised are carried out. Fullscreen and embedded surfaces differ throughout: the former
 * reads SDL's window flags and grabs the input, the latter asks the service's surface for focus.
 * close() has to run while the window still exists, since it undoes those grabs.
 */
#include "presenter/presenter_input.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "presenter/overlay.h"
#include "presenter/presenter.h"
#include "presenter/surface_window.h"

namespace pelsar::stream {
namespace {

constexpr std::string_view kTarget = "stream.presenter";

// The kind names of the TRACE line of every event.
std::string_view event_kind(const SDL_Event& e) {
    switch (e.type) {
        case SDL_WINDOWEVENT:
            return "window";
        case SDL_KEYDOWN:
            return "key-down";
        case SDL_KEYUP:
            return "key-up";
        case SDL_MOUSEMOTION:
            return "mouse-motion";
        case SDL_MOUSEBUTTONDOWN:
            return "mouse-down";
        case SDL_MOUSEBUTTONUP:
            return "mouse-up";
        case SDL_MOUSEWHEEL:
            return "mouse-wheel";
        case SDL_CONTROLLERAXISMOTION:
            return "controller-axis";
        case SDL_CONTROLLERBUTTONDOWN:
            return "controller-down";
        case SDL_CONTROLLERBUTTONUP:
            return "controller-up";
        case SDL_CONTROLLERDEVICEADDED:
            return "controller-added";
        case SDL_CONTROLLERDEVICEREMOVED:
            return "controller-removed";
        default:
            return "other";
    }
}

}  // namespace

// Translates one SDL event, or gives none where the capture has nothing to do. Only window events
// are checked against window_id; the other kinds are taken from wherever they come.
std::optional<input::Event> to_input_event(const SDL_Event& e, Uint32 window_id) {
    switch (e.type) {
        case SDL_WINDOWEVENT:
            if (e.window.windowID != window_id) return std::nullopt;
            if (e.window.event == SDL_WINDOWEVENT_LEAVE) return input::MouseLeft{};
            if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) return input::FocusLost{};
            return std::nullopt;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            return input::Key{static_cast<int>(e.key.keysym.scancode), e.key.keysym.mod,
                              e.type == SDL_KEYDOWN, e.key.repeat != 0};
        case SDL_MOUSEMOTION:
            return input::Motion{static_cast<float>(e.motion.x), static_cast<float>(e.motion.y),
                                 static_cast<float>(e.motion.xrel),
                                 static_cast<float>(e.motion.yrel)};
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            return input::Button{e.button.button, e.type == SDL_MOUSEBUTTONDOWN};
        case SDL_MOUSEWHEEL: {
            // A flipped wheel reports reversed values, so a preciseY of -1 becomes 1 again and the
            // direction no longer depends on that setting.
            const float sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
            return input::Wheel{e.wheel.preciseX * sign, e.wheel.preciseY * sign};
        }
        case SDL_CONTROLLERDEVICEADDED:
            return std::nullopt;  // opened by the presenter, which reports the instance id
        case SDL_CONTROLLERDEVICEREMOVED:
            // Here which is the instance id, the one that PadAdded reported. In the added event
            // the same field is a device index.
            return input::PadRemoved{e.cdevice.which};
        case SDL_CONTROLLERAXISMOTION:
            return input::PadAxis{e.caxis.which, e.caxis.axis, e.caxis.value};
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            return input::PadButton{e.cbutton.which, e.cbutton.button,
                                    e.type == SDL_CONTROLLERBUTTONDOWN};
        default:
            return std::nullopt;
    }
}

// Mouse scale that turns movement over the drawn picture into stream pixels. A 2560x1440 stream in
// 1920x1080 is drawn 1920 wide, giving 2560 / 1920 = "1.3333". Raw mode or a zero size gives
// "1.0000". It is text because an SDL hint takes a string.
std::string relative_speed_scale(int ow, int oh, std::uint32_t sw, std::uint32_t sh, bool raw) {
    double scale = 1.0;
    if (!raw && ow > 0 && oh > 0 && sw > 0 && sh > 0) {
        const double fit = std::min(double(ow) / sw, double(oh) / sh);
        // The same rounding and lower limit of 1 as in letterbox, so the scale matches the width
        // really drawn and the division cannot be by zero.
        const double dw = std::clamp(std::round(fit * sw), 1.0, 1073741823.0);
        scale = sw / dw;
    }
    return fmt::format("{:.4f}", scale);
}

// Missing settings or a missing rumble queue are replaced by empty ones, so the other methods use
// them without null checks. Fullscreen captures from the start in relative mode; embedded input
// waits for focus_step to see focus.
SurfaceInput::SurfaceInput(PresenterService& presenter, const PresenterStart& registry,
                           bool fullscreen, std::int32_t width, std::int32_t height)
    : presenter_(presenter),
      settings_(registry.input_settings ? registry.input_settings
                                        : std::make_shared<InputSettings>()),
      rumble_(registry.rumble ? registry.rumble : std::make_shared<RumbleQueue>()),
      capture_(std::make_unique<InputCapture>(registry.connection_slot, settings_,
                                              registry.host_cursor, registry.emit_hotkey,
                                              registry.emit_capture)),
      fullscreen_(fullscreen) {
    // The lambda holds a reference to the service's surface, so the service must outlive this
    // capture.
    capture_->count_surface_keys(
        [&surface = presenter_.surface()] { return surface.key_messages(); });
    if (auto keypad = settings_->keypad()) capture_->set_keypad(keypad->enabled, keypad->map);
    capture_->set_fullscreen(fullscreen);
    capture_->set_relative_mode(fullscreen);
    if (fullscreen) {
        capture_->set_capture(true);
    } else {
        capture_->set_picture(0, 0, width, height);
    }
}

SurfaceInput::~SurfaceInput() = default;

// Returns true when the key belongs to a screenshot shortcut and must not reach the stream. The
// Win and Shift keys are noted here but still passed on.
bool SurfaceInput::screenshot_key(const SDL_Event& e) {
    if (!armed_ || (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP)) return false;
    const bool down = e.type == SDL_KEYDOWN;
    const SDL_Scancode sc = e.key.keysym.scancode;
    if (sc == SDL_SCANCODE_LGUI || sc == SDL_SCANCODE_RGUI) win_held_ = down;
    if (sc == SDL_SCANCODE_LSHIFT || sc == SDL_SCANCODE_RSHIFT) shift_held_ = down;
    const char* which = nullptr;
    // chord_ makes the release of S belong to the shortcut even if Win or Shift went up first.
    // Win, Shift, S down sets it and requests a shot; after Win up, S up is still swallowed and
    // clears it.
    if (sc == SDL_SCANCODE_S && (chord_ || (win_held_ && shift_held_))) {
        chord_ = down;
        which = "Win+Shift+S";
    } else if (sc == SDL_SCANCODE_PRINTSCREEN) {
        which = "PrtSc";
    }
    if (which == nullptr) return false;
    // Repeats of a held key are swallowed too, but request no further screenshot.
    if (down && e.key.repeat == 0) {
        log::info("stream.input", "ekran görüntüsü tuşu: {}", which);
        presenter_.request_screenshot();
    }
    return true;
}

void SurfaceInput::handle_events(SDL_Window* window, const std::vector<SDL_Event>& events) {
    const auto [generation, overlay] = presenter_.overlay().current();
    (void)generation;
    // Set before the loop, so keys in this batch are already judged by whether an overlay can be
    // dismissed.
    capture_->set_dismissable_overlay_shown(fullscreen_ && overlay && overlay->dismissable);
    const Uint32 id = SDL_GetWindowID(window);
    bool close_requested = false;
    for (const SDL_Event& e : events) {
        if (e.type == SDL_CONTROLLERDEVICEADDED) {
            // Opening takes the device index from the event. From here on the pad is known by its
            // instance id, which does not shift when other pads come and go.
            SdlGameController pad(SDL_GameControllerOpen(e.cdevice.which));
            if (!pad) {
                log::warn(kTarget, "kumanda açılamadı ({}): {}", e.cdevice.which, SDL_GetError());
                continue;
            }
            const SDL_JoystickID instance =
                SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad.get()));
            // SDL may announce a pad that is already open. The second handle is closed on leaving
            // the block, and as SDL counts openings, the first one stays valid.
            if (std::any_of(pads_.begin(), pads_.end(),
                            [&](auto& p) { return p.first == instance; }))
                continue;
            pads_.emplace_back(instance, std::move(pad));
            capture_->handle_event(input::PadAdded{instance});
            continue;
        }
        if (e.type == SDL_CONTROLLERDEVICEREMOVED) {
            // Erasing closes the pad's handle. There is no continue, so the event goes on and
            // reaches the capture as PadRemoved.
            std::erase_if(pads_, [&](auto& p) { return p.first == e.cdevice.which; });
        }
        if (fullscreen_ &&
            (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.windowID == id &&
                                    e.window.event == SDL_WINDOWEVENT_CLOSE)))
            close_requested = true;
        if (!fullscreen_ && e.type == SDL_MOUSEBUTTONDOWN && e.button.windowID == id)
            presenter_.surface().button_down();
        // A screenshot key stops here, so neither its press nor its release is sent to the
        // capture.
        if (fullscreen_ && screenshot_key(e)) continue;
        if (log::enabled(log::Level::Trace, "stream.input"))
            log::trace("stream.input", "sdl olayı: {}", event_kind(e));
        if (auto event = to_input_event(e, id)) capture_->handle_event(*event);
    }
    // Acted on after the loop, so the rest of the batch is still handled. The window is not
    // destroyed here; that is left to presenter_tick.
    if (close_requested) {
        log::info(kTarget, "tam ekran penceresi kapatılmak istendi: tam ekrandan çıkılıyor");
        presenter_.overlay().set(std::nullopt);
        presenter_.set_fullscreen_state(false);
    }
}

// The keypad map is handed over only after a change, while the scope is simply set on each call.
void SurfaceInput::apply_settings() {
    if (settings_->take_keypad_changed()) {
        if (auto keypad = settings_->keypad()) capture_->set_keypad(keypad->enabled, keypad->map);
    }
    capture_->set_scope(settings_->scope());
}

// A request names a slot index, the slot holds a pad's instance id, and that id finds the open
// handle in pads_. A request whose slot or pad has gone is skipped.
void SurfaceInput::apply_rumble() {
    for (const RumbleRequest& r : rumble_->take()) {
        const auto& slots = capture_->gamepads();
        if (r.controller >= slots.size()) continue;
        auto it = std::find_if(pads_.begin(), pads_.end(),
                               [&](auto& p) { return p.first == slots[r.controller].id; });
        if (it == pads_.end()) continue;
        // Kind 0 drives the two body motors, other kinds the trigger motors. The effect ends after
        // 30000 ms unless a later request replaces it.
        const int failed =
            r.kind == 0
                ? SDL_GameControllerRumble(it->second.get(), r.first, r.second, 30000)
                : SDL_GameControllerRumbleTriggers(it->second.get(), r.first, r.second, 30000);
        if (failed != 0)
            log::debug(kTarget, "titreşim uygulanamadı (slot {}): {}", r.controller,
                       SDL_GetError());
    }
}

void SurfaceInput::apply_relative_mouse_settings(SDL_Renderer* renderer, std::uint32_t video_w,
                                                 std::uint32_t video_h) {
    // Being set is enough: even an empty value turns raw mode on.
    const bool raw = std::getenv("PELSAR_MOUSE_RAW") != nullptr;
    SDL_SetHint(SDL_HINT_MOUSE_RELATIVE_SYSTEM_SCALE, raw ? "0" : "1");
    // If the size cannot be read, both values stay 0 and relative_speed_scale falls back to 1.
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(renderer, &ow, &oh);
    const std::string scale = relative_speed_scale(ow, oh, video_w, video_h, raw);
    SDL_SetHint(SDL_HINT_MOUSE_RELATIVE_SPEED_SCALE, scale.c_str());
    log::info(kTarget, "bağıl fare: sistem ivmesi {}, ölçek {:.3} (yayın {}x{})",
              raw ? "kapalı (ham)" : "açık", std::stod(scale), video_w, video_h);
}

// Embedded input captures exactly while the surface has focus. Fullscreen input reacts to changes:
// grabs and relative mode are switched once when focus comes or goes, not in each tick.
void SurfaceInput::focus_step(SDL_Window* window, SDL_Renderer* renderer, std::uint32_t video_w,
                              std::uint32_t video_h) {
    if (!fullscreen_) {
        SurfaceWindow& surface = presenter_.surface();
        surface.restore_focus();
        const bool has_focus = surface.has_focus();
        if (surface.watch_unreceived_keys(has_focus))
            log::warn(kTarget,
                      "klavyeye basılıyor ama yüzeye tuş gelmiyor; öndeki pencere: {}, odak: {}",
                      describe_foreground_window(), surface.describe_focus());
        capture_->set_capture(has_focus);
        return;
    }
    const bool focused = (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    // A fullscreen request made when the window opened may not have taken effect. It is repeated
    // once, at the first focus, and rerequested_ prevents further attempts.
    if (focused && !rerequested_) {
        rerequested_ = true;
        if ((SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) == 0) {
            if (SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0) {
                log::info(kTarget, "tam ekran durumu yeniden istendi");
            } else {
                log::warn(kTarget, "tam ekran istenemedi: {}", SDL_GetError());
            }
        }
    }
    // Tests the focus of the previous tick, so it applies once relative mode has been set up. The
    // cursor is hidden whenever it reappears, but logged the first time only.
    if (focused_ && SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE) {
        SDL_ShowCursor(SDL_DISABLE);
        if (!cursor_warned_) {
            cursor_warned_ = true;
            log::info(kTarget, "tam ekranda yerel imleç görünür bulundu: gizlendi");
        }
    }
    if (focused == focused_) return;
    focused_ = focused;
    // Relative mode is global in SDL2: it follows the one fullscreen window's focus.
    SDL_SetRelativeMouseMode(focused ? SDL_TRUE : SDL_FALSE);
    if (focused) apply_relative_mouse_settings(renderer, video_w, video_h);
    SDL_SetWindowKeyboardGrab(window, focused ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowMouseGrab(window, focused ? SDL_TRUE : SDL_FALSE);
    if (focused) {
        log::info(kTarget, "süreçte klavye ham kaydı: yok");
        armed_ = true;
        // Key releases that happened while the window had no focus were not seen. Without this, a
        // Win key let go elsewhere would still count as held.
        win_held_ = shift_held_ = chord_ = false;
    } else {
        armed_ = false;
        log::info(kTarget, "tam ekran odağı gitti; öndeki pencere: {}",
                  describe_foreground_window());
    }
    log::info(kTarget, "giriş yakalama: {} (grab={}, fare: {})", focused,
              SDL_GetWindowKeyboardGrab(window) == SDL_TRUE, "bağıl");
    // Releases of keys held at this moment will go to another window, so they are let go here;
    // otherwise they would stay pressed in the stream.
    if (!focused) capture_->release_all_input();
}

// Carries out what the capture noted while handling events. Taking a request clears it, so one key
// press acts once.
void SurfaceInput::hotkey_requests() {
    if (capture_->take_dismiss_request()) {
        // Looked up again, because the overlay may have changed since the key was pressed and the
        // new one may not be dismissable.
        if (auto overlay = presenter_.overlay().current().second; overlay && overlay->dismissable)
            presenter_.overlay().set(std::nullopt);
    }
    if (capture_->take_exit_fullscreen_request()) {
        presenter_.overlay().set(std::nullopt);
        presenter_.set_fullscreen_state(false);
    }
}

// Relative mode and cursor visibility belong to the whole process in SDL2, so they would outlast
// the window if not restored here. Both close_surface and close_drawing call this before
// destroying the window.
void SurfaceInput::close(SDL_Window* window) {
    capture_->set_capture(false);
    armed_ = false;
    SDL_SetRelativeMouseMode(SDL_FALSE);
    SDL_ShowCursor(SDL_ENABLE);
    SDL_SetWindowKeyboardGrab(window, SDL_FALSE);
    SDL_SetWindowMouseGrab(window, SDL_FALSE);
}

}  // namespace pelsar::stream
