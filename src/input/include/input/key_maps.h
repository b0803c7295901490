// The key maps of input capture, as data: SDL scancodes to the host's Windows virtual keys, the
// page's KeyboardEvent.code names to SDL scancodes for the keypad's bindings, and SDL's gamepad
// buttons to the protocol's button flags. Scancodes are SDL's (the USB usage numbers); the tables
// are exposed so tests can walk them entry by entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pelsar::stream {

// The host's Windows virtual-key codes, named as in winuser.h without the VK_ prefix. Letters and
// digits are their upper-case ASCII characters ('A', '0'), which Windows leaves unnamed.
namespace vk {
enum : std::uint16_t {
    Back = 0x08,
    Tab = 0x09,
    Return = 0x0D,
    Pause = 0x13,
    Capital = 0x14,
    Escape = 0x1B,
    Space = 0x20,
    Prior = 0x21,  // Page Up
    Next,          // Page Down
    End,
    Home,
    Left,
    Up,
    Right,
    Down,
    Snapshot = 0x2C,  // Print Screen
    Insert,
    Delete,
    LWin = 0x5B,
    RWin,
    Apps,
    Numpad0 = 0x60,
    Numpad1,
    Numpad2,
    Numpad3,
    Numpad4,
    Numpad5,
    Numpad6,
    Numpad7,
    Numpad8,
    Numpad9,
    Multiply,
    Add,
    Separator,
    Subtract,
    Decimal,
    Divide,
    F1 = 0x70,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    F13,
    F14,
    F15,
    F16,
    F17,
    F18,
    F19,
    F20,
    F21,
    F22,
    F23,
    F24,
    NumLock = 0x90,
    Scroll,
    LShift = 0xA0,
    RShift,
    LControl,
    RControl,
    LMenu,  // left Alt
    RMenu,  // right Alt
    VolumeMute = 0xAD,
    VolumeDown,
    VolumeUp,
    Oem1 = 0xBA,  // ;:
    OemPlus,      // =+
    OemComma,
    OemMinus,
    OemPeriod,
    Oem2,         // /?
    Oem3,         // `~
    Oem4 = 0xDB,  // [{
    Oem5,         // \|
    Oem6,         // ]}
    Oem7,         // '"
    Oem102 = 0xE2,
};
}  // namespace vk

struct ScancodeVk {
    int scancode;
    std::uint16_t vk;
};
// Every mapped scancode once; several scancodes may share a virtual key.
std::span<const ScancodeVk> scancode_vk_table();
// The SDL scancode's Windows virtual key; none for the unmapped ones.
std::optional<std::uint16_t> scancode_to_vk(int scancode);

struct KeyboardCode {
    std::string_view code;
    int scancode;
};
// The KeyboardEvent.code names the keypad accepts besides KeyA–KeyZ, Digit0–Digit9 and
// Numpad0–Numpad9.
std::span<const KeyboardCode> named_keyboard_codes();
// The scancode of a KeyboardEvent.code the keypad accepts; none for every other code.
std::optional<int> keyboard_code_to_scancode(std::string_view code);

// The protocol's gamepad button flags.
namespace pad {
enum : std::uint32_t {
    DpadUp = 0x1,
    DpadDown = 0x2,
    DpadLeft = 0x4,
    DpadRight = 0x8,
    Start = 0x10,
    Back = 0x20,
    LeftStick = 0x40,
    RightStick = 0x80,
    LeftShoulder = 0x100,
    RightShoulder = 0x200,
    Guide = 0x400,
    A = 0x1000,
    B = 0x2000,
    X = 0x4000,
    Y = 0x8000,
    RightPaddle1 = 0x10000,
    LeftPaddle1 = 0x20000,
    RightPaddle2 = 0x40000,
    LeftPaddle2 = 0x80000,
    Touchpad = 0x100000,
    Misc1 = 0x200000,
};
}  // namespace pad

struct PadButtonFlag {
    int sdl_button;
    std::uint32_t flag;
};
// SDL's gamepad buttons, each with its protocol flag.
std::span<const PadButtonFlag> pad_button_table();
// The protocol flag of an SDL gamepad button; 0 for a button the protocol does not carry.
std::uint32_t pad_button_flag(int sdl_button);

}  // namespace pelsar::stream
