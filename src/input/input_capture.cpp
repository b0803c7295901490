/*
 * Turns window input events into messages on the live connection and remembers what the host holds
 * down, so it can be let go again. handle_event passes an event to on_event while a connection is
 * there; without one, keys can still trigger the screen hotkeys. A key goes through handle_key to
 * hotkey, and when no hotkey takes it, to forward_key, which feeds either the keypad's virtual
 * gamepad or the host's keyboard. The place of a pad in pads_ is its controller number in the
 * messages, and the slot with id -1 is the keypad's. InputSettings can be shared between threads
 * through its mutex and atomics. A new stream needs reset_for_new_stream, which forgets the held
 * input and announces the pads again.
 */
#include "input/input_capture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <tuple>

#include <SDL_gamecontroller.h>
#include <SDL_keycode.h>
#include <SDL_mouse.h>
#include <SDL_scancode.h>

#include "base/log.h"
#include "input/key_maps.h"

namespace pelsar::stream {
namespace {

constexpr std::string_view kTarget = "stream.input";
// Every flag of the pad namespace or-ed together; bit 0x800 is the gap between Guide (0x400) and A
// (0x1000). A flag added there belongs in this mask too.
constexpr std::uint32_t kSupportedButtons = 0x3FF7FF;
constexpr std::uint8_t kKeyDown = 3, kKeyUp = 4, kButtonPress = 7, kButtonRelease = 8;
// The protocol's modifier bits of a keyboard event.
constexpr std::uint8_t kModShift = 0x1, kModCtrl = 0x2, kModAlt = 0x4, kModWin = 0x8;

// Clamps before the cast, since converting a double outside the target's range is undefined:
// 40000.0 becomes 32767. The cast drops any fraction, so callers round or truncate first in the
// way they need.
std::int16_t clamp16(double v) {
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

// Bit i of the mask picks names[i], so the array must keep the order of the kMod bits: 0x5 gives
// "Shift+Alt". A mask of zero gives "yok".
std::string modifier_names(std::uint8_t m) {
    std::string out;
    const char* names[] = {"Shift", "Ctrl", "Alt", "Win"};
    for (int i = 0; i < 4; ++i) {
        if (m & (1 << i)) {
            if (!out.empty()) out += "+";
            out += names[i];
        }
    }
    return out.empty() ? "yok" : out;
}

// Each KMOD mask tested here covers the left and the right key, so the side is lost: KMOD_RSHIFT
// and KMOD_LCTRL together give 0x3.
std::uint8_t sdl_modifiers(std::uint16_t mod) {
    std::uint8_t m = 0;
    if (mod & KMOD_SHIFT) m |= kModShift;
    if (mod & KMOD_CTRL) m |= kModCtrl;
    if (mod & KMOD_ALT) m |= kModAlt;
    if (mod & KMOD_GUI) m |= kModWin;
    return m;
}

// Masks out everything but Ctrl and Alt and wants exactly left Alt to remain. AltGr therefore
// never counts, whether it arrives as right Alt alone or with left Ctrl, while Shift, Win and the
// lock keys make no difference.
bool left_alt_only(std::uint16_t mods) {
    return (mods & (KMOD_CTRL | KMOD_ALT)) == KMOD_LALT;
}

// The keypad's controls, in the order of their index.
enum class Control : std::uint8_t {
    // The values index kControls and are what a KeypadMap stores for a scancode, so a new control
    // must take the same place in both lists.
    LeftUp,
    LeftDown,
    LeftLeft,
    LeftRight,
    RightUp,
    RightDown,
    RightLeft,
    RightRight,
    A,
    B,
    X,
    Y,
    Lb,
    Rb,
    Lt,
    Rt,
    Start,
    Back,
    L3,
    R3,
    DpadUp,
    DpadDown,
    DpadLeft,
    DpadRight,
    HalfTilt,
};

// Each control's name and the button flag it drives (0: a stick, a trigger or the half tilt).
struct ControlEntry {
    std::string_view name;
    std::uint32_t button;
};
constexpr ControlEntry kControls[] = {
    {"leftUp", 0},
    {"leftDown", 0},
    {"leftLeft", 0},
    {"leftRight", 0},
    {"rightUp", 0},
    {"rightDown", 0},
    {"rightLeft", 0},
    {"rightRight", 0},
    {"a", pad::A},
    {"b", pad::B},
    {"x", pad::X},
    {"y", pad::Y},
    {"lb", pad::LeftShoulder},
    {"rb", pad::RightShoulder},
    {"lt", 0},
    {"rt", 0},
    {"start", pad::Start},
    {"back", pad::Back},
    {"l3", pad::LeftStick},
    {"r3", pad::RightStick},
    {"dpadUp", pad::DpadUp},
    {"dpadDown", pad::DpadDown},
    {"dpadLeft", pad::DpadLeft},
    {"dpadRight", pad::DpadRight},
    {"halfTilt", 0},
};
// Catches a control added to one list and not the other. It compares the count alone, so two
// swapped entries would still compile and drive each other's buttons.
static_assert(std::size(kControls) == static_cast<std::size_t>(Control::HalfTilt) + 1);

}  // namespace

std::string_view scope_name(InputScope scope) {
    switch (scope) {
        case InputScope::Gamepad:
            return "gamepad";
        case InputScope::Full:
            return "full";
        default:
            return "view";
    }
}

// An unknown or empty name falls to View, the scope that forwards nothing to the host. The
// comparison is exact, so "Full" is View as well.
InputScope input_scope_named(std::string_view scope) {
    return scope == "gamepad" ? InputScope::Gamepad
           : scope == "full"  ? InputScope::Full
                              : InputScope::View;
}

// Stores the value for readers of the settings. An InputCapture copies it once, when it is built,
// and from then on changes its own copy through InputCapture::set_scope.
void InputSettings::set_scope(std::string_view scope) {
    const InputScope s = input_scope_named(scope);
    scope_.store(s);
    log::info(kTarget, "giriş yetkisi arayüzden: {}", scope_name(s));
}

InputScope InputSettings::scope() const {
    return scope_.load();
}

void InputSettings::set_transfer_controls(TransferControls controls) {
    std::lock_guard lock(mutex_);
    transfer_ = std::move(controls);
}

// Returns a copy, so that the hotkeys can start or cancel a transfer with the mutex already
// released.
TransferControls InputSettings::transfer_controls() const {
    std::lock_guard lock(mutex_);
    return transfer_;
}

// 255 stands for "no such control", which works as long as the table stays shorter than that.
std::uint8_t keypad_control_index(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kControls); ++i) {
        if (kControls[i].name == name) return static_cast<std::uint8_t>(i);
    }
    return 255;
}

// A binding with an unknown control or key is skipped without spoiling the rest. When two bindings
// name the same key the later one wins, because the map is keyed by scancode; several keys may
// drive one control.
KeypadMap build_keypad_map(const std::vector<KeypadBinding>& bindings) {
    KeypadMap map;
    for (const KeypadBinding& b : bindings) {
        const std::uint8_t index = keypad_control_index(b.function);
        const auto sc = keyboard_code_to_scancode(b.key);
        if (index == 255 || !sc) continue;
        map[*sc] = index;
    }
    return map;
}

// Takes the same path as bindings from outside. The constructor starts with this map, and
// set_keypad replaces it.
KeypadMap default_keypad_bindings() {
    static const std::vector<KeypadBinding> kDefaults = {
        {"leftUp", "ArrowUp"},
        {"leftDown", "ArrowDown"},
        {"leftLeft", "ArrowLeft"},
        {"leftRight", "ArrowRight"},
        {"a", "KeyS"},
        {"b", "KeyD"},
        {"y", "KeyW"},
        {"x", "KeyA"},
        {"rt", "ShiftLeft"},
        {"lt", "ControlLeft"},
        {"lb", "KeyQ"},
        {"rb", "KeyE"},
        {"rightUp", "KeyI"},
        {"rightDown", "KeyK"},
        {"rightLeft", "KeyJ"},
        {"rightRight", "KeyL"},
        {"l3", "KeyC"},
        {"r3", "KeyV"},
        {"start", "Enter"},
        {"back", "Tab"},
        {"dpadUp", "Numpad8"},
        {"dpadLeft", "Numpad4"},
        {"dpadDown", "Numpad5"},
        {"dpadRight", "Numpad6"},
        {"halfTilt", "AltLeft"},
    };
    return build_keypad_map(kDefaults);
}

void InputSettings::store_keypad(bool enabled, KeypadMap map) {
    {
        std::lock_guard lock(mutex_);
        keypad_ = KeypadSetting{enabled, std::move(map)};
    }
    // Raised only after the new setting is in place, so whoever sees the flag and then calls
    // keypad() gets this setting or a newer one.
    keypad_changed_.store(true);
}

std::optional<KeypadSetting> InputSettings::keypad() const {
    std::lock_guard lock(mutex_);
    return keypad_;
}

// Builds the whole pad state anew from the pressed controls, so nothing of an earlier state can
// stick. An empty set gives the neutral state.
PadState keypad_gamepad_state(const std::set<std::uint8_t>& pressed) {
    PadState s;
    if (pressed.empty()) return s;
    // Yields 1 or 0 rather than a bool so that opposite directions can be subtracted below.
    auto has = [&](Control c) { return pressed.count(static_cast<std::uint8_t>(c)) ? 1 : 0; };
    for (std::uint8_t i : pressed)
        if (i < std::size(kControls)) s.buttons |= kControls[i].button;
    s.lt = has(Control::Lt) ? 255 : 0;
    s.rt = has(Control::Rt) ? 255 : 0;
    // The half tilt key shortens both sticks at once and leaves the triggers and buttons alone.
    const double magnitude = has(Control::HalfTilt) ? 16384 : 32767;
    auto stick = [&](Control up, Control down, Control left, Control right, std::int16_t& x,
                     std::int16_t& y) {
        // Opposite keys cancel out: left and right together give 0. Up is positive on the y axis.
        const int dx = has(right) - has(left);
        const int dy = has(up) - has(down);
        // A diagonal is scaled by one over the square root of two so that it reaches no further
        // than a straight push. At full tilt each axis gets 32767 * 0.70710677, rounded to 23170;
        // at half tilt it gets 11585.
        const double factor = dx != 0 && dy != 0 ? 0.70710677 : 1.0;
        const double v = std::round(magnitude * factor);
        x = static_cast<std::int16_t>(std::max(-32767.0, dx * v));
        y = static_cast<std::int16_t>(std::max(-32767.0, dy * v));
    };
    stick(Control::LeftUp, Control::LeftDown, Control::LeftLeft, Control::LeftRight, s.lsx, s.lsy);
    stick(Control::RightUp, Control::RightDown, Control::RightLeft, Control::RightRight, s.rsx,
          s.rsy);
    return s;
}

// Both coordinates share one 64-bit value, x in the upper half and y in the lower, so a reader
// never pairs the x of one update with the y of another. 0x0000000500000007 is the point (5, 7).
std::optional<HostCursor::Position> HostCursor::position() const {
    const std::uint64_t v = position_.load();
    if (v == kUnknown) return std::nullopt;
    return Position{static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)};
}

void HostCursor::set_visible(bool visible) {
    // exchange returns the previous state, so repeated reports of the same visibility end here and
    // only a change is logged.
    if (hidden_.exchange(!visible) == !visible) return;
    log::info(kTarget, "makinedeki imleç: {}",
              visible ? "görünür — fare konum olarak gider" : "gizli — fare hareket olarak gider");
}

// Follows the last motion from the last point to the first edge it meets. In a 1920 by 1080
// picture, (1900, 500) moving by (10, 5) needs t = 1.9 to reach x = 1919 and 115.8 to reach y =
// 1079, so the smaller one wins and the result is (1919, 509.5).
std::pair<float, float> project_to_picture_edge(float x, float y, float dx, float dy,
                                                std::int32_t w, std::int32_t h) {
    const float maxx = static_cast<float>(w - 1), maxy = static_cast<float>(h - 1);
    x = std::clamp(x, 0.0f, maxx);
    y = std::clamp(y, 0.0f, maxy);
    if (dx != 0 || dy != 0) {
        // At least one of the tests below replaces the infinity, because a component of the motion
        // is not zero here. A component of zero is left out, which also avoids dividing by it.
        float t = std::numeric_limits<float>::infinity();
        if (dx > 0) t = std::min(t, (maxx - x) / dx);
        if (dx < 0) t = std::min(t, x / -dx);
        if (dy > 0) t = std::min(t, (maxy - y) / dy);
        if (dy < 0) t = std::min(t, y / -dy);
        return {std::clamp(x + t * dx, 0.0f, maxx), std::clamp(y + t * dy, 0.0f, maxy)};
    }
    // Without a direction the nearest edge is taken. min_element returns the first of equal
    // distances, so ties go to left, then right, then top, then bottom.
    const float distances[] = {x, maxx - x, y, maxy - y};
    const auto nearest = std::min_element(std::begin(distances), std::end(distances)) - distances;
    switch (nearest) {
        case 0:
            return {0, y};
        case 1:
            return {maxx, y};
        case 2:
            return {x, 0};
        default:
            return {x, maxy};
    }
}

// ---- InputCapture

struct ScreenHotkey {
    enum Kind { ExitFullscreen, EnterFullscreen, SwitchLease } kind;
    char key;  // the letter or lease digit after "Alt+"
};

// Missing settings and a missing host cursor are replaced by default ones, and the capture sink
// may be empty. The slot, the hotkey callback and the keyboard are used later without a check and
// must be given. scope_ is read from settings_, so settings_ must be declared before it in the
// class.
InputCapture::InputCapture(std::shared_ptr<ConnectionSlot> slot,
                           std::shared_ptr<const InputSettings> settings,
                           std::shared_ptr<HostCursor> host_cursor,
                           std::function<void(const std::string&)> hotkey,
                           std::function<void(bool)> capture,
                           std::shared_ptr<PhysicalKeyboard> keyboard)
    : slot_(std::move(slot)),
      settings_(settings ? std::move(settings) : std::make_shared<const InputSettings>()),
      host_cursor_(host_cursor ? std::move(host_cursor) : std::make_shared<HostCursor>()),
      hotkey_(std::move(hotkey)),
      capture_sink_(std::move(capture)),
      keyboard_(std::move(keyboard)),
      keypad_map_(default_keypad_bindings()),
      scope_(settings_->scope()) {}

void InputCapture::set_picture(float x, float y, std::int32_t w, std::int32_t h) {
    origin_x_ = x;
    origin_y_ = y;
    // The sizes are divisors in picture_to_video_point and travel to the host as 16-bit numbers,
    // hence at least 1 and at most 32767. A collapsed picture of height 0 counts as 1.
    shown_w_ = std::clamp(w, 1, 32767);
    shown_h_ = std::clamp(h, 1, 32767);
}

// One bit for each occupied slot from the lowest up: three pads give 0x7. The shift is done in 32
// bits so that sixteen pads give 0xFFFF.
std::uint16_t InputCapture::active_mask() const {
    const std::size_t n = std::min<std::size_t>(pads_.size(), 16);
    return n == 0 ? 0 : static_cast<std::uint16_t>((1u << n) - 1);
}

// A failed send is counted and logged but neither retried nor passed on. set_capture reports the
// count and starts it again.
void InputCapture::check(const Connection::SendResult& result) {
    if (result) return;
    ++send_errors_;
    log::debug(kTarget, "giriş olayı gönderilemedi: {}", result.error().message());
}

// Asks the keyboard itself instead of trusting the event's modifier bits; either side of a pair
// sets the bit.
std::uint8_t InputCapture::physical_modifiers() const {
    static constexpr std::tuple<PhysicalKey, PhysicalKey, std::uint8_t> kModifiers[] = {
        {PhysicalKey::LeftShift, PhysicalKey::RightShift, kModShift},
        {PhysicalKey::LeftCtrl, PhysicalKey::RightCtrl, kModCtrl},
        {PhysicalKey::LeftAlt, PhysicalKey::RightAlt, kModAlt},
        {PhysicalKey::LeftWin, PhysicalKey::RightWin, kModWin},
    };
    std::uint8_t m = 0;
    for (auto [left, right, bit] : kModifiers)
        if (keyboard_->down(left) || keyboard_->down(right)) m |= bit;
    return m;
}

void InputCapture::handle_event(const input::Event& event) {
    const bool live = slot_->with_connection([&](const Connection& c) { on_event(c, event); });
    // With no live connection the other kinds of event are dropped.
    if (!live) {
        if (const auto* key = std::get_if<input::Key>(&event)) waiting_hotkeys(*key);
    }
}

void InputCapture::on_event(Sender c, const input::Event& event) {
    const bool full = scope_ == InputScope::Full;
    if (std::holds_alternative<input::MouseLeft>(event)) {
        // With the host's cursor hidden, the host gets movements, and the pointer may leave the
        // picture without a last event at the border. This sends the missing stretch up to the
        // edge. The exchange comes first in the condition, so the flag is used up even when the
        // rest fails.
        if (std::exchange(pending_absolute_, false) && !relative_ && host_cursor_->hidden()) {
            auto [x, y] =
                project_to_picture_edge(last_x_, last_y_, last_dx_, last_dy_, shown_w_, shown_h_);
            learn_host_cursor_position(c, picture_to_video_point(x, y));
        }
    } else if (std::holds_alternative<input::FocusLost>(event)) {
        // Key-ups may go elsewhere once the focus is gone, so whatever is pressed is let go now:
        // the keypad's controls through its pad, the other keys by key-up.
        if (keypad_enabled_) {
            keypad_pressed_.clear();
            send_keypad_state(c);
        }
        release_held_keys(c);
    } else if (const auto* key = std::get_if<input::Key>(&event)) {
        if (key->scancode == 0) return;
        if (key->down) {
            // Only first presses count as dropped, so one long press is one key. A key-up without
            // capture needs no forwarding, since set_capture(false) has already released what was
            // held.
            if (!capture_) {
                if (!key->repeat) ++keys_dropped_;
                return;
            }
            note_win_key(*key);
            if (!key->repeat) ++keys_sent_;
            handle_key(c, *key);
        } else if (capture_) {
            handle_key(c, *key);
        }
    } else if (const auto* m = std::get_if<input::Motion>(&event)) {
        if (full) mouse_motion(c, *m);
    } else if (const auto* b = std::get_if<input::Button>(&event)) {
        if (!full || b->sdl_button < SDL_BUTTON_LEFT || b->sdl_button > SDL_BUTTON_X2) return;
        const std::uint8_t button = b->sdl_button;  // SDL numbers them as the protocol does
        auto it = std::find(held_buttons_.begin(), held_buttons_.end(), button);
        if (b->down) {
            // Keeps each held button once, so that set_scope can release them when the full scope
            // is taken away.
            if (it == held_buttons_.end()) held_buttons_.push_back(button);
            check(c.send_mouse_button(kButtonPress, button));
        } else {
            if (it != held_buttons_.end()) held_buttons_.erase(it);
            check(c.send_mouse_button(kButtonRelease, button));
        }
    } else if (const auto* w = std::get_if<input::Wheel>(&event)) {
        if (full) wheel(c, *w);
    } else {
        // Gamepad events need neither capture nor the full scope here. Their state is followed
        // even in the View scope, so it is current when reannounce_gamepads sends it later; the
        // scope is checked where a message goes out.
        gamepad(c, event);
    }
}

void InputCapture::note_win_key(const input::Key& key) {
    if (win_source_logged_ || key.repeat ||
        (key.scancode != SDL_SCANCODE_LGUI && key.scancode != SDL_SCANCODE_RGUI))
        return;
    win_source_logged_ = true;
    // SDL2's key events carry no raw code: the scancode stands in its place.
    log::info(kTarget, "Win tuşu SDL'e {} geldi (ham kod 0x{:04X})", "mesaj döngüsünden",
              key.scancode);
}

// Leaving and entering fullscreen and switching leases: the hotkeys that also work while a stream
// is awaited, there only in fullscreen.
static std::optional<ScreenHotkey> screen_hotkey(int sc, std::uint16_t mods, bool fullscreen,
                                                 std::uint8_t count) {
    if (!left_alt_only(mods)) return std::nullopt;
    // In a window Alt+Q is no hotkey and falls through to the end, while Alt+F works both ways.
    if (fullscreen && (sc == SDL_SCANCODE_Q || sc == SDL_SCANCODE_F))
        return ScreenHotkey{ScreenHotkey::ExitFullscreen, sc == SDL_SCANCODE_Q ? 'Q' : 'F'};
    if (!fullscreen && sc == SDL_SCANCODE_F)
        return ScreenHotkey{ScreenHotkey::EnterFullscreen, 'F'};
    // SDL numbers the keys 1 to 9 consecutively from 30, so the key 3, scancode 32, gives 32 - 30
    // + 1 = 3. The range test below keeps other scancodes out.
    const int digit = sc - SDL_SCANCODE_1 + 1;
    // With a single lease there is nothing to switch to. A digit above the count is no hotkey
    // either: with two leases Alt+3 goes on to the host during a stream.
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9 && count >= 2 && digit <= count)
        return ScreenHotkey{ScreenHotkey::SwitchLease, static_cast<char>('0' + digit)};
    return std::nullopt;
}

// awaiting_stream changes only the log line; the commands sent are the same with and without a
// stream.
void InputCapture::run_screen_hotkey(const ScreenHotkey& h, bool awaiting_stream) {
    switch (h.kind) {
        case ScreenHotkey::ExitFullscreen:
            if (awaiting_stream) {
                log::info(kTarget, "tam ekrandan çıkış kısayolu (yayın beklenirken)");
            } else {
                log::info(kTarget, "tam ekrandan çıkış kısayolu (Alt+{})", h.key);
            }
            exit_requested_ = true;
            hotkey_("exit-fullscreen");
            break;
        case ScreenHotkey::EnterFullscreen:
            log::info(kTarget, "tam ekrana giriş kısayolu (Alt+F)");
            hotkey_("enter-fullscreen");
            break;
        case ScreenHotkey::SwitchLease:
            if (awaiting_stream) {
                log::info(kTarget, "kiralama geçiş kısayolu (Alt+{}, yayın beklenirken)", h.key);
            } else {
                log::info(kTarget, "kiralama geçiş kısayolu (Alt+{})", h.key);
            }
            hotkey_(std::string("switch-lease-") + h.key);
            break;
    }
}

// Takes the modifiers as SDL reports them, since this runs only in fullscreen. No connection is
// live, so nothing is released before the command.
void InputCapture::waiting_hotkeys(const input::Key& key) {
    if (!fullscreen_ || !key.down || key.repeat) return;
    if (auto h = screen_hotkey(key.scancode, key.keymod, true, settings_->lease_switch_count()))
        run_screen_hotkey(*h, true);
}

// Returns true when the key was taken here and the host must not see it. The order matters: first
// the modifiers are settled, then the key-up of a taken key is caught, then the hotkeys are tried,
// and what is left is forwarded.
bool InputCapture::handle_key(Sender c, const input::Key& key) {
    std::uint16_t mods = key.keymod;
    if (!fullscreen_) {
        // SDL does not see every key of the embedded surface: keep the Ctrl and Alt bits the
        // keyboard confirms.
        static constexpr std::pair<std::uint16_t, PhysicalKey> kConfirmed[] = {
            {KMOD_LCTRL, PhysicalKey::LeftCtrl},
            {KMOD_RCTRL, PhysicalKey::RightCtrl},
            {KMOD_LALT, PhysicalKey::LeftAlt},
            {KMOD_RALT, PhysicalKey::RightAlt},
        };
        // A bit SDL still reports for a key that is already up is dropped, so a plain F after a
        // missed Alt key-up is not taken for Alt+F. The other bits go too; the hotkeys test only
        // Ctrl and Alt.
        std::uint16_t confirmed = 0;
        for (auto [bit, physical] : kConfirmed)
            if ((mods & bit) && keyboard_->down(physical)) confirmed |= bit;
        mods = confirmed;
    }
    // The key-up of a key whose key-down a hotkey took is taken too, even when the modifier went
    // up first: the host never saw that key go down.
    if (!key.down && taken_keys_.erase(key.scancode)) return true;
    if (hotkey(c, key, mods)) {
        // Remembered until its key-up, which handle_key then swallows before looking at any
        // modifier.
        if (key.down) taken_keys_.insert(key.scancode);
        return true;
    }
    forward_key(c, key);
    return false;
}

// Returns true for a combination that must stay on this side and false for a key to forward. A
// combination whose condition does not hold, such as Alt+H with no hint shown, therefore reaches
// the host as an ordinary key.
bool InputCapture::hotkey(Sender c, const input::Key& key, std::uint16_t mods) {
    const bool acting = key.down && !key.repeat;
    const bool alt = left_alt_only(mods);
    const int sc = key.scancode;
    // The combination's repeats and key-up are taken silently; only its first key-down acts.
    auto act = [&](auto&& effect) {
        if (acting) {
            // By now the host has seen left Alt go down. It is released before the effect, while
            // this connection is still the one in hand; the effect may switch the lease.
            release_held_input(c);
            effect();
        }
        return true;
    };
    // 1 and 2. Fullscreen in and out, lease switch.
    if (auto h = screen_hotkey(sc, mods, fullscreen_, settings_->lease_switch_count()))
        return act([&] { run_screen_hotkey(*h, false); });
    // 3. Transfers.
    if (alt && (sc == SDL_SCANCODE_D || sc == SDL_SCANCODE_X)) {
        const TransferControls transfer = settings_->transfer_controls();
        // Alt+D is a hotkey only with files waiting and no transfer running, and Alt+X only during
        // one. At other times both belong to the host's programs.
        if (sc == SDL_SCANCODE_D && transfer.send_pending() > 0 && !transfer.is_sending()) {
            return act([&] {
                log::info(kTarget, "dosya indirme kısayolu (Alt+D)");
                transfer.start_download();
            });
        }
        if (sc == SDL_SCANCODE_X && transfer.is_sending()) {
            return act([&] {
                log::info(kTarget, "dosya gönderimi iptal kısayolu (Alt+X)");
                transfer.cancel();
            });
        }
    }
    // 4. Alt+F4 of the embedded surface is the window manager's; Ctrl+Alt+Del never leaves.
    if (sc == SDL_SCANCODE_F4 && !fullscreen_ && (mods & KMOD_ALT)) return true;
    // Either Ctrl and either Alt count here, unlike the left-Alt hotkeys. Nothing is released, so
    // the modifiers stay held at the host until their own key-ups arrive.
    if (sc == SDL_SCANCODE_DELETE && (mods & KMOD_ALT) && (mods & KMOD_CTRL)) {
        if (acting) log::info(kTarget, "Ctrl+Alt+Del makineye iletilmedi");
        return true;
    }
    // 5. Keypad toggle and the fullscreen hint.
    if (alt && sc == SDL_SCANCODE_K) {
        return act([&] {
            log::info(kTarget, "klavye kumanda kipi değiştiriliyor");
            hotkey_("keypad-toggle");
        });
    }
    if (alt && sc == SDL_SCANCODE_H && dismissable_shown_) {
        return act([&] {
            log::info(kTarget, "tam ekran ipucu kapatıldı");
            dismiss_requested_ = true;
            hotkey_("dismiss-fullscreen-hint");
        });
    }
    return false;
}

void InputCapture::release_held_input(Sender c) {
    // A left Alt the host holds is tapped off with left Ctrl, so its release opens no menu there.
    if (held_keys_.count(SDL_SCANCODE_LALT)) {
        (void)c.send_keyboard_event(vk::LControl, kKeyDown, 0);
        (void)c.send_keyboard_event(vk::LControl, kKeyUp, 0);
    }
    // Clearing the set first makes send_keypad_state send a neutral pad, which lets go of every
    // stick, trigger and button the keypad held.
    if (keypad_enabled_) {
        keypad_pressed_.clear();
        send_keypad_state(c);
    }
    release_held_keys(c);
}

// forward_key adds to held_keys_ only in the full scope, so this needs no scope check of its own.
// The send results are ignored: the keys count as released either way.
void InputCapture::release_held_keys(Sender c) {
    if (held_keys_.empty()) return;
    log::debug(kTarget, "{} basılı tuş bırakılıyor", held_keys_.size());
    const std::set<int> held = std::exchange(held_keys_, {});
    // The set is ordered by scancode and the modifiers start at 224, so in a held Ctrl+C the C
    // goes up before the Ctrl.
    for (int sc : held) {
        if (auto vk = scancode_to_vk(sc))
            (void)c.send_keyboard_event(static_cast<std::int16_t>(*vk), kKeyUp, 0);
    }
}

// View forwards nothing, Gamepad only the keys bound in an enabled keypad, Full those and the rest
// of the keyboard. A bound key goes to the pad alone and is never typed at the host as well.
void InputCapture::forward_key(Sender c, const input::Key& key) {
    if (scope_ == InputScope::View) return;
    if (keypad_enabled_) {
        auto it = keypad_map_.find(key.scancode);
        if (it != keypad_map_.end()) {
            if (key.down) {
                keypad_pressed_.insert(it->second);
            } else {
                keypad_pressed_.erase(it->second);
            }
            // A repeat leaves the pressed set as it was, so sending the same pad state again would
            // be wasted.
            if (!key.repeat) send_keypad_state(c);
            return;
        }
    }
    if (scope_ == InputScope::Gamepad) return;
    const auto vk = scancode_to_vk(key.scancode);
    if (!vk) {
        log::debug(kTarget, "eşlenmemiş tuş: {}", key.scancode);
        return;
    }
    // Held keys are kept by scancode and not by virtual key, because several scancodes may share
    // one. With both keys down, the release of one must not forget the other.
    if (key.down) {
        held_keys_.insert(key.scancode);
    } else {
        held_keys_.erase(key.scancode);
    }
    const std::uint8_t from_sdl = sdl_modifiers(key.keymod);
    const std::uint8_t physical = physical_modifiers();
    // Logged once only, since the two can disagree at every key.
    if (from_sdl != physical && !modifier_mismatch_logged_) {
        modifier_mismatch_logged_ = true;
        log::info(kTarget,
                  "SDL'in değiştirici durumu klavyeyle uyuşmuyor (SDL: {}, klavye: {}); makineye "
                  "klavyeninki gidiyor",
                  modifier_names(from_sdl), modifier_names(physical));
    }
    check(c.send_keyboard_event(static_cast<std::int16_t>(*vk), key.down ? kKeyDown : kKeyUp,
                                physical));
}

// Scales a point of the shown picture to the video's pixels; there is no answer until the video
// size is known.
std::optional<HostCursor::Position> InputCapture::picture_to_video_point(float x, float y) const {
    if (video_w_ == 0 || video_h_ == 0) return std::nullopt;
    auto map = [](float v, std::int32_t shown, std::uint32_t video) {
        const double c = std::min(std::max(static_cast<double>(v), 0.0), double(shown - 1));
        const double r = std::round(c * video / shown);
        // Rounding can land one past the last pixel: with 1920 shown and a video of 960, the point
        // 1919 scales to 959.5 and rounds to 960, which is cut back to 959.
        return static_cast<std::uint32_t>(std::clamp(r, 0.0, double(video - 1)));
    };
    return std::pair{map(x, shown_w_, video_w_), map(y, shown_h_, video_h_)};
}

void InputCapture::learn_host_cursor_position(Sender c, std::optional<HostCursor::Position> p) {
    if (!p) return;
    const auto previous = host_cursor_->position();
    // Stored before sending, so the next difference starts from here even if this send fails.
    host_cursor_->store_position(*p);
    // Without a known start there is no difference to send. The first point only becomes the
    // reference for the next.
    if (!previous) {
        log::info(kTarget, "makinedeki imlecin yeri bilinmiyordu; ilk hareketle öğrenildi");
        return;
    }
    if (*p == *previous) return;
    // Sends the way from the old point to the new one: (100, 100) to (110, 95) goes as (10, -5).
    // The subtraction is done in double because the coordinates are unsigned and would wrap on a
    // move to the left.
    check(c.send_mouse_move(clamp16(double(p->first) - previous->first),
                            clamp16(double(p->second) - previous->second)));
}

// Chooses between three ways. In relative mode the raw movement goes out; with the host's cursor
// hidden the pointer's place is turned into a movement; with it visible the place itself is sent.
void InputCapture::mouse_motion(Sender c, const input::Motion& m) {
    if (relative_) {
        const std::int16_t dx = clamp16(std::round(m.xrel));
        const std::int16_t dy = clamp16(std::round(m.yrel));
        // Follows the host's cursor by adding up what is sent, held inside the video. The sum is
        // made in 64 signed bits so that a move past the left or top edge ends at 0 instead of
        // wrapping.
        if (auto p = host_cursor_->position(); p && video_w_ && video_h_) {
            host_cursor_->store_position({static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                                              std::int64_t(p->first) + dx, 0, video_w_ - 1)),
                                          static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                                              std::int64_t(p->second) + dy, 0, video_h_ - 1))});
        }
        check(c.send_mouse_move(dx, dy));
        return;
    }
    // Keeps the last point, relative to the picture, and its direction, from which the MouseLeft
    // branch of on_event finds the edge the pointer went through.
    pending_absolute_ = true;
    last_x_ = m.x - origin_x_;
    last_y_ = m.y - origin_y_;
    last_dx_ = m.xrel;
    last_dy_ = m.yrel;
    if (host_cursor_->hidden()) {
        learn_host_cursor_position(c, picture_to_video_point(last_x_, last_y_));
        return;
    }
    // Outside the picture the nearest border counts. With an origin of 100 and a width of 800, 950
    // becomes 799 and 50 becomes 0.
    auto to_picture = [](float v, float origin, std::int32_t shown) {
        const double r = std::round(std::min(std::max(double(v) - origin, 0.0), double(shown - 1)));
        return static_cast<std::int16_t>(std::min(r, 32767.0));
    };
    const std::int16_t px = to_picture(m.x, origin_x_, shown_w_);
    const std::int16_t py = to_picture(m.y, origin_y_, shown_h_);
    // Recorded although the place itself is sent, so that the differences have a known start once
    // the host hides its cursor.
    if (auto v = picture_to_video_point(px, py)) host_cursor_->store_position(*v);
    check(c.send_mouse_position(px, py, static_cast<std::int16_t>(shown_w_),
                                static_cast<std::int16_t>(shown_h_)));
}

void InputCapture::wheel(Sender c, const input::Wheel& w) {
    if (w.y != 0) {
        // The fine message keeps parts of a step: 0.5 goes as 60. If it fails, the plain one
        // carries whole steps, where 0.5 rounds to 1 and 0.4 to 0. Only a failure of the plain one
        // is counted.
        auto hi = c.send_high_res_scroll(clamp16(std::trunc(double(w.y) * 120)));
        if (!hi) {
            auto lo = c.send_scroll(
                static_cast<std::int8_t>(std::clamp(std::round(double(w.y)), -127.0, 127.0)));
            check(lo);
            if (!lo) return;
        }
    }
    if (w.x != 0) {
        auto hi = c.send_high_res_hscroll(clamp16(std::trunc(double(w.x) * 120)));
        if (!hi)
            check(c.send_hscroll(
                static_cast<std::int8_t>(std::clamp(std::round(double(w.x)), -127.0, 127.0))));
    }
}

// Sends the complete state of one slot, not just the change, so a lost message is made good by the
// next.
void InputCapture::send_pad(Sender c, std::size_t index) {
    if (scope_ == InputScope::View) return;
    const PadState& s = pads_[index].state;
    check(c.send_controller_state(static_cast<std::uint8_t>(index), active_mask(), s.buttons, s.lt,
                                  s.rt, s.lsx, s.lsy, s.rsx, s.rsy));
}

void InputCapture::gamepad(Sender c, const input::Event& event) {
    auto find = [&](std::int32_t id) {
        return std::find_if(pads_.begin(), pads_.end(),
                            [&](const GamepadSlot& s) { return s.id == id; });
    };
    if (const auto* a = std::get_if<input::PadAdded>(&event)) {
        // A pad already known is ignored, and so is a seventeenth, for which the 16-bit mask has
        // no bit.
        if (find(a->id) != pads_.end() || pads_.size() >= 16) return;
        pads_.push_back(GamepadSlot{a->id, {}});
        const std::size_t index = pads_.size() - 1;
        log::info(kTarget, "gamepad bağlandı (slot {})", index);
        // The pad is in the list already, so the mask includes its bit. In the View scope it is
        // kept silently and announced when set_scope leaves View.
        if (scope_ != InputScope::View)
            check(c.send_controller_arrival(static_cast<std::uint8_t>(index), active_mask(), 0,
                                            kSupportedButtons, 3));
    } else if (const auto* r = std::get_if<input::PadRemoved>(&event)) {
        auto it = find(r->id);
        if (it == pads_.end()) return;
        // Taken before the erase, which invalidates the iterator; the mask sent below is computed
        // after it and counts one pad fewer.
        const std::size_t index = static_cast<std::size_t>(it - pads_.begin());
        std::erase_if(pads_, [&](const GamepadSlot& s) { return s.id == r->id; });
        log::info(kTarget, "gamepad ayrıldı (slot {})", index);
        if (scope_ != InputScope::View)
            check(c.send_controller_state(static_cast<std::uint8_t>(index), active_mask(), 0, 0, 0,
                                          0, 0, 0, 0));
    } else if (const auto* x = std::get_if<input::PadAxis>(&event)) {
        auto it = find(x->id);
        if (it == pads_.end()) return;
        PadState& s = it->state;
        const int v = x->value;
        auto stick = [&](bool negate) -> std::int16_t {
            // Small deflections around the centre count as rest: 1499 gives 0, while 1500 passes
            // unchanged, without rescaling the remaining range.
            if (std::abs(v) < 1500) return 0;
            // SDL's y axis grows downward and the pad state's grows upward, so y is negated.
            // Negating -32768 gives 32768, one too many for 16 bits, hence the min.
            return negate ? static_cast<std::int16_t>(std::min(32767, -v))
                          : static_cast<std::int16_t>(v);
        };
        switch (x->axis) {
            case SDL_CONTROLLER_AXIS_LEFTX:
                s.lsx = stick(false);
                break;
            case SDL_CONTROLLER_AXIS_LEFTY:
                s.lsy = stick(true);
                break;
            case SDL_CONTROLLER_AXIS_RIGHTX:
                s.rsx = stick(false);
                break;
            case SDL_CONTROLLER_AXIS_RIGHTY:
                s.rsy = stick(true);
                break;
            case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
                // Brings SDL's 0 to 32767 down to one byte: 32767 >> 7 is 255. Negative values
                // count as released.
                s.lt = static_cast<std::uint8_t>(std::max(v, 0) >> 7);
                break;
            case SDL_CONTROLLER_AXIS_TRIGGERRIGHT:
                s.rt = static_cast<std::uint8_t>(std::max(v, 0) >> 7);
                break;
            default:
                return;
        }
        send_pad(c, static_cast<std::size_t>(it - pads_.begin()));
    } else if (const auto* b = std::get_if<input::PadButton>(&event)) {
        auto it = find(b->id);
        const std::uint32_t flag = pad_button_flag(b->button);
        // Buttons the protocol does not carry map to 0 and cause no message.
        if (it == pads_.end() || flag == 0) return;
        if (b->down) {
            it->state.buttons |= flag;
        } else {
            it->state.buttons &= ~flag;
        }
        send_pad(c, static_cast<std::size_t>(it - pads_.begin()));
    }
}

void InputCapture::send_keypad_state(Sender c) {
    auto it =
        std::find_if(pads_.begin(), pads_.end(), [](const GamepadSlot& s) { return s.id == -1; });
    // An enabled keypad may still have no slot, as when it was switched on with no stream live;
    // reset_for_new_stream adds the slot later.
    if (it == pads_.end()) return;
    it->state = keypad_gamepad_state(keypad_pressed_);
    send_pad(c, static_cast<std::size_t>(it - pads_.begin()));
}

// Tells the host about each slot and then its present state, so buttons held during the
// announcement are not lost. A pad whose arrival failed gets no state, and the loop goes on with
// the next.
void InputCapture::reannounce_gamepads(Sender c) {
    const std::size_t n = std::min<std::size_t>(pads_.size(), 16);
    for (std::size_t i = 0; i < n; ++i) {
        auto arrival = c.send_controller_arrival(static_cast<std::uint8_t>(i), active_mask(), 0,
                                                 kSupportedButtons, pads_[i].id == -1 ? 1 : 3);
        if (!arrival) {
            log::debug(kTarget, "kumanda yeniden tanıtılamadı: {}", arrival.error().message());
            continue;
        }
        if (scope_ == InputScope::View) continue;
        const PadState& s = pads_[i].state;
        auto state = c.send_controller_state(static_cast<std::uint8_t>(i), active_mask(), s.buttons,
                                             s.lt, s.rt, s.lsx, s.lsy, s.rsx, s.rsy);
        if (!state)
            log::debug(kTarget, "kumanda yeniden tanıtılamadı: {}", state.error().message());
    }
}

void InputCapture::set_scope(InputScope scope) {
    if (scope == scope_) return;
    log::info(kTarget, "giriş yetkisi: {} → {}", scope_name(scope_), scope_name(scope));
    const InputScope old = scope_;
    // The releases go out before scope_ changes. The callback runs only with a live connection, so
    // the lists are cleared separately below and end up empty in either case.
    slot_->with_connection([&](const Connection& c) {
        if (old == InputScope::Full && scope != InputScope::Full) {
            release_held_keys(c);
            for (std::uint8_t b : held_buttons_) (void)c.send_mouse_button(kButtonRelease, b);
        }
    });
    if (old == InputScope::Full && scope != InputScope::Full) {
        held_keys_.clear();
        held_buttons_.clear();
        pending_absolute_ = false;
    }
    if (old != InputScope::View && scope == InputScope::View) {
        keypad_pressed_.clear();
        // Only the keypad's state is reset, because its pressed set was just cleared. Real pads
        // keep theirs, still followed from their events.
        for (GamepadSlot& s : pads_)
            if (s.id == -1) s.state = {};
        slot_->with_connection([&](const Connection& c) {
            // A neutral state with an empty mask goes to each slot, so the host is left with no
            // button held and no active pad.
            for (std::size_t i = 0; i < std::min<std::size_t>(pads_.size(), 16); ++i)
                (void)c.send_controller_state(static_cast<std::uint8_t>(i), 0, 0, 0, 0, 0, 0, 0, 0);
        });
    }
    // Set before the pads are announced, since reannounce_gamepads leaves out the states while
    // scope_ is View.
    scope_ = scope;
    if (old == InputScope::View && scope != InputScope::View)
        slot_->with_connection([&](const Connection& c) { reannounce_gamepads(c); });
}

void InputCapture::set_capture(bool active) {
    if (active == capture_) return;
    const std::uint32_t messages = surface_keys_ ? surface_keys_() : 0;
    // The difference of two readings of a running counter. Unsigned subtraction stays right across
    // a wrap: 5 - 4294967290 is 11.
    const std::uint32_t arrived = messages - key_messages_at_;
    key_messages_at_ = messages;
    const std::string window =
        fullscreen_ ? std::string() : fmt::format("; pencereye gelen {}", arrived);
    log::info(kTarget, "yakalama: {} (önceki dönemde giden tuş {}, düşen {}{}, gönderim hatası {})",
              active, keys_sent_, keys_dropped_, window, send_errors_);
    keys_sent_ = keys_dropped_ = send_errors_ = 0;
    // Changed before the release, and the sink is told last, when the held input has already been
    // let go.
    capture_ = active;
    if (!active) release_all_input();
    if (capture_sink_) capture_sink_(active);
}

void InputCapture::release_all_input() {
    slot_->with_connection([&](const Connection& c) {
        if (keypad_enabled_) {
            keypad_pressed_.clear();
            send_keypad_state(c);
        }
        release_held_keys(c);
    });
}

void InputCapture::set_keypad(bool enabled, KeypadMap map) {
    keypad_map_ = std::move(map);
    // The pressed controls came from the old map, and under the new one their key-ups might lead
    // to other controls, so none is carried over.
    keypad_pressed_.clear();
    if (enabled == keypad_enabled_) return;
    keypad_enabled_ = enabled;
    // The slot is added or removed only with a live connection; for a keypad enabled without one,
    // reset_for_new_stream makes up for it.
    slot_->with_connection([&](const Connection& c) {
        auto it = std::find_if(pads_.begin(), pads_.end(),
                               [](const GamepadSlot& s) { return s.id == -1; });
        if (enabled) {
            if (it != pads_.end() || pads_.size() >= 16) return;
            pads_.push_back(GamepadSlot{-1, {}});
            const std::size_t index = pads_.size() - 1;
            log::info(kTarget, "klavye kumandası bağlandı (slot {})", index);
            // The slot exists from here on even in the View scope, and set_scope announces it
            // together with the others.
            if (scope_ == InputScope::View) return;
            auto r = c.send_controller_arrival(static_cast<std::uint8_t>(index), active_mask(), 0,
                                               kSupportedButtons, 1);
            if (!r) log::debug(kTarget, "klavye kumandası bildirilemedi: {}", r.error().message());
        } else {
            if (it == pads_.end()) return;
            const std::size_t index = static_cast<std::size_t>(it - pads_.begin());
            pads_.erase(it);
            log::info(kTarget, "klavye kumandası ayrıldı (slot {})", index);
            if (scope_ == InputScope::View) return;
            auto r = c.send_controller_state(static_cast<std::uint8_t>(index), active_mask(), 0, 0,
                                             0, 0, 0, 0, 0);
            if (!r) log::debug(kTarget, "klavye kumandası bildirilemedi: {}", r.error().message());
        }
    });
}

// A new stream starts with nothing held, so the lists are emptied without sending releases. Real
// pads keep their slots and states, because they may still be held.
void InputCapture::reset_for_new_stream() {
    held_keys_.clear();
    taken_keys_.clear();
    held_buttons_.clear();
    pending_absolute_ = false;
    keypad_pressed_.clear();
    bool keypad_slot = false;
    for (GamepadSlot& s : pads_) {
        if (s.id == -1) {
            s.state = {};
            keypad_slot = true;
        }
    }
    slot_->with_connection([&](const Connection& c) {
        // A keypad enabled while no stream was live gets its virtual gamepad now, so its keys
        // never vanish with nothing sent.
        if (keypad_enabled_ && !keypad_slot && pads_.size() < 16) {
            pads_.push_back(GamepadSlot{-1, {}});
            log::info(kTarget, "klavye kumandası bağlandı (slot {})", pads_.size() - 1);
        }
        // In the View scope the host hears of no pad yet; set_scope announces them when the scope
        // is raised.
        if (scope_ != InputScope::View) reannounce_gamepads(c);
    });
}

}  // namespace pelsar::stream
