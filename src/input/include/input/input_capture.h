// Input capture: turns the presenting window's input events into protocol input for the host
// (keys, relative or absolute mouse, buttons, wheel, up to 16 gamepads and the keyboard-as-
// gamepad keypad), under the input scope, with the client's hotkeys tested first. Main thread
// only; the events come from SDL through the presenter, in the small records below.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "connection/connection_slot.h"
#include "input/key_maps.h"

namespace pelsar::stream {

// The input scope: what reaches the host.
enum class InputScope : std::uint8_t { View = 0, Gamepad = 1, Full = 2 };
std::string_view scope_name(InputScope scope);  // "view", "gamepad", "full"

// The input scope a text names: "gamepad" and "full", anything else is "view".
InputScope input_scope_named(std::string_view scope);

// The physical state of the modifier keys, read past SDL (XQueryKeymap on X11).
enum class PhysicalKey {
    LeftShift,
    RightShift,
    LeftCtrl,
    RightCtrl,
    LeftAlt,
    RightAlt,
    LeftWin,
    RightWin
};
class PhysicalKeyboard {
  public:
    virtual ~PhysicalKeyboard() = default;
    virtual bool down(PhysicalKey key) const = 0;
};
// The X server's keyboard; tests put their own.
std::shared_ptr<PhysicalKeyboard> x11_physical_keyboard();

// What the hotkeys Alt+D and Alt+X call of the file transfer.
struct TransferControls {
    std::function<std::uint32_t()> send_pending = [] { return 0u; };  // files the host offers
    std::function<bool()> is_sending = [] { return false; };          // a transfer runs
    std::function<void()> start_download = [] {};
    std::function<void()> cancel = [] {};  // the user cancel of stream_transfer_cancel
};

// The keypad: bindings of keys to gamepad controls.
struct KeypadBinding {
    std::string function;
    std::string key;
};
using KeypadMap = std::unordered_map<int, std::uint8_t>;   // SDL scancode → control index
std::uint8_t keypad_control_index(std::string_view name);  // 255 when unknown
KeypadMap build_keypad_map(const std::vector<KeypadBinding>& bindings);
KeypadMap default_keypad_bindings();
struct KeypadSetting {
    bool enabled = false;
    KeypadMap map;
};

// What the page and the transfer channel set for the input, read by each surface's capture: the
// scope, the lease-switch count, the keypad and the file transfer's hotkey controls. Made by the
// set-up, handed to the input commands, the presenter and through it to every capture. Any
// thread.
class InputSettings {
  public:
    // stream_set_input_scope (logged).
    void set_scope(std::string_view scope);
    InputScope scope() const;

    // stream_set_lease_switch.
    void set_lease_switch_count(std::uint8_t count) { lease_switch_.store(count); }
    std::uint8_t lease_switch_count() const { return lease_switch_.load(); }

    // stream_set_keypad; a surface picks up a change at its next step.
    void store_keypad(bool enabled, KeypadMap map);
    std::optional<KeypadSetting> keypad() const;
    bool take_keypad_changed() { return keypad_changed_.exchange(false); }

    void set_transfer_controls(TransferControls controls);
    TransferControls transfer_controls() const;

  private:
    std::atomic<InputScope> scope_{InputScope::Full};
    std::atomic<std::uint8_t> lease_switch_{0};
    mutable std::mutex mutex_;  // guards keypad_ and transfer_
    std::optional<KeypadSetting> keypad_;
    std::atomic<bool> keypad_changed_{false};
    TransferControls transfer_;
};

struct PadState {
    std::uint32_t buttons = 0;
    std::int16_t lsx = 0, lsy = 0, rsx = 0, rsy = 0;
    std::uint8_t lt = 0, rt = 0;
    bool operator==(const PadState&) const = default;
};
PadState keypad_gamepad_state(const std::set<std::uint8_t>& pressed);

// The host's cursor as the client knows it: whether the machine's agent reports it hidden (the
// surfaces then send moves instead of positions), and the host pointer's position in video
// pixels as the captures last moved it (unknown after every start and stop). Made by the set-up
// and shared by the host cursor channel, the stream's start and stop and every surface's capture.
// Any thread.
class HostCursor {
  public:
    using Position = std::pair<std::uint32_t, std::uint32_t>;

    // A change is logged.
    void set_visible(bool visible);
    bool hidden() const { return hidden_.load(); }

    void forget_position() { position_.store(kUnknown); }
    std::optional<Position> position() const;
    void store_position(Position p) { position_.store(std::uint64_t{p.first} << 32 | p.second); }

  private:
    static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
    std::atomic<bool> hidden_{false};
    std::atomic<std::uint64_t> position_{kUnknown};
};

// Events as the capture takes them.
namespace input {
struct MouseLeft {};
struct FocusLost {};
struct Key {
    int scancode = 0;
    std::uint16_t keymod = 0;
    bool down = true;
    bool repeat = false;
};
struct Motion {
    float x = 0, y = 0, xrel = 0, yrel = 0;
};
struct Button {
    std::uint8_t sdl_button = 1;  // 1 left, 2 middle, 3 right, 4 X1, 5 X2
    bool down = true;
};
struct Wheel {
    float x = 0, y = 0;  // notches; positive y away from the user
};
struct PadAdded {
    std::int32_t id = 0;
};
struct PadRemoved {
    std::int32_t id = 0;
};
struct PadAxis {
    std::int32_t id = 0;
    std::uint8_t axis = 0;  // left x, left y, right x, right y, left trigger, right trigger
    std::int16_t value = 0;
};
struct PadButton {
    std::int32_t id = 0;
    std::uint8_t button = 0;  // SDL's positional numbering, 0..20
    bool down = true;
};
using Event = std::variant<MouseLeft, FocusLost, Key, Motion, Button, Wheel, PadAdded, PadRemoved,
                           PadAxis, PadButton>;
}  // namespace input

struct ScreenHotkey;

struct GamepadSlot {
    std::int32_t id = 0;  // SDL joystick instance id; -1 the keypad's virtual gamepad
    PadState state;
};

class InputCapture {
  public:
    // Without settings or a host cursor the capture has its own.
    InputCapture(std::shared_ptr<ConnectionSlot> slot,
                 std::shared_ptr<const InputSettings> settings,
                 std::shared_ptr<HostCursor> host_cursor,
                 std::function<void(const std::string&)> hotkey, std::function<void(bool)> capture,
                 std::shared_ptr<PhysicalKeyboard> keyboard = x11_physical_keyboard());

    void handle_event(const input::Event& event);
    void set_scope(InputScope scope);
    void set_capture(bool active);
    void set_keypad(bool enabled, KeypadMap map);
    void reset_for_new_stream();
    void release_all_input();

    // Geometry the presenter sets.
    void set_fullscreen(bool on) { fullscreen_ = on; }
    // The embedded surface's count of key events that reached it, for the capture's log line;
    // without one the line counts none.
    void count_surface_keys(std::function<std::uint32_t()> counter) {
        surface_keys_ = std::move(counter);
        key_messages_at_ = surface_keys_();
    }
    void set_relative_mode(bool on) { relative_ = on; }
    void set_video_size(std::uint32_t w, std::uint32_t h) { video_w_ = w, video_h_ = h; }
    void set_picture(float x, float y, std::int32_t w, std::int32_t h);
    void set_dismissable_overlay_shown(bool shown) { dismissable_shown_ = shown; }

    bool take_exit_fullscreen_request() { return std::exchange(exit_requested_, false); }
    bool take_dismiss_request() { return std::exchange(dismiss_requested_, false); }

    bool capture_active() const { return capture_; }
    bool fullscreen() const { return fullscreen_; }
    InputScope scope() const { return scope_; }
    std::uint16_t active_mask() const;
    const std::vector<GamepadSlot>& gamepads() const { return pads_; }
    bool keypad_enabled() const { return keypad_enabled_; }

  private:
    using Sender = const Connection&;
    void on_event(Sender c, const input::Event& event);
    bool handle_key(Sender c, const input::Key& key);
    bool hotkey(Sender c, const input::Key& key, std::uint16_t mods);
    void waiting_hotkeys(const input::Key& key);
    void run_screen_hotkey(const ScreenHotkey& hotkey, bool awaiting_stream);
    void forward_key(Sender c, const input::Key& key);
    void release_held_input(Sender c);
    void release_held_keys(Sender c);
    void mouse_motion(Sender c, const input::Motion& m);
    void learn_host_cursor_position(Sender c, std::optional<HostCursor::Position> p);
    std::optional<HostCursor::Position> picture_to_video_point(float x, float y) const;
    void wheel(Sender c, const input::Wheel& w);
    void gamepad(Sender c, const input::Event& event);
    void send_pad(Sender c, std::size_t index);
    void send_keypad_state(Sender c);
    void reannounce_gamepads(Sender c);
    std::uint8_t physical_modifiers() const;
    void note_win_key(const input::Key& key);
    void check(const Connection::SendResult& result);

    std::shared_ptr<ConnectionSlot> slot_;
    std::shared_ptr<const InputSettings> settings_;
    std::shared_ptr<HostCursor> host_cursor_;
    std::function<void(const std::string&)> hotkey_;
    std::function<void(bool)> capture_sink_;
    std::shared_ptr<PhysicalKeyboard> keyboard_;

    std::vector<std::uint8_t> held_buttons_;
    std::vector<GamepadSlot> pads_;
    KeypadMap keypad_map_;
    std::set<std::uint8_t> keypad_pressed_;
    bool keypad_enabled_ = false;
    std::set<int> held_keys_;
    std::set<int> taken_keys_;  // key-downs a hotkey took, whose key-ups it takes too
    float origin_x_ = 0, origin_y_ = 0;
    std::uint32_t video_w_ = 0, video_h_ = 0;
    bool pending_absolute_ = false;
    float last_x_ = 0, last_y_ = 0, last_dx_ = 0, last_dy_ = 0;
    std::int32_t shown_w_ = 1920, shown_h_ = 1080;
    std::uint32_t keys_sent_ = 0, keys_dropped_ = 0, send_errors_ = 0, key_messages_at_ = 0;
    std::function<std::uint32_t()> surface_keys_;
    bool relative_ = true;
    bool win_source_logged_ = false, modifier_mismatch_logged_ = false;
    bool exit_requested_ = false, dismiss_requested_ = false, dismissable_shown_ = false;
    bool capture_ = false, fullscreen_ = false;
    InputScope scope_ = InputScope::Full;
};

// Where a pointer that left the picture last crossed its edge.
std::pair<float, float> project_to_picture_edge(float x, float y, float dx, float dy,
                                                std::int32_t w, std::int32_t h);

}  // namespace pelsar::stream
