/*
 * Translates input identifiers between numbering schemes through constant tables: SDL scancodes to
 * `vk` values, textual key codes such as "KeyA" to SDL scancodes, and SDL controller buttons to
 * `pad` flags. A textual code reaches its `vk` value in two steps, first through
 * keyboard_code_to_scancode and then through scancode_to_vk. The scancode table is also expanded
 * at compile time into an array indexed by scancode, so that lookup needs no search. The tables
 * are constant and nothing here changes state, so calls may come in any order. A keyboard input
 * without a mapping gives nullopt, an unknown button gives 0.
 */
#include "input/key_maps.h"

#include <SDL_gamecontroller.h>
#include <SDL_scancode.h>

#include <algorithm>
#include <array>

namespace pelsar::stream {
namespace {

// Several scancodes may share one virtual key: the three Return scancodes, BACKSLASH with
// NONUSHASH, and APPLICATION with MENU. A reverse search by `vk` therefore has more than one
// answer, and the first match depends on the order of the entries. Letters and digits use their
// character value as the key number, so 'A' stands for 65.
constexpr ScancodeVk kScancodeVk[] = {
    // clang-format off
    {SDL_SCANCODE_A, 'A'}, {SDL_SCANCODE_B, 'B'}, {SDL_SCANCODE_C, 'C'}, {SDL_SCANCODE_D, 'D'},
    {SDL_SCANCODE_E, 'E'}, {SDL_SCANCODE_F, 'F'}, {SDL_SCANCODE_G, 'G'}, {SDL_SCANCODE_H, 'H'},
    {SDL_SCANCODE_I, 'I'}, {SDL_SCANCODE_J, 'J'}, {SDL_SCANCODE_K, 'K'}, {SDL_SCANCODE_L, 'L'},
    {SDL_SCANCODE_M, 'M'}, {SDL_SCANCODE_N, 'N'}, {SDL_SCANCODE_O, 'O'}, {SDL_SCANCODE_P, 'P'},
    {SDL_SCANCODE_Q, 'Q'}, {SDL_SCANCODE_R, 'R'}, {SDL_SCANCODE_S, 'S'}, {SDL_SCANCODE_T, 'T'},
    {SDL_SCANCODE_U, 'U'}, {SDL_SCANCODE_V, 'V'}, {SDL_SCANCODE_W, 'W'}, {SDL_SCANCODE_X, 'X'},
    {SDL_SCANCODE_Y, 'Y'}, {SDL_SCANCODE_Z, 'Z'},
    {SDL_SCANCODE_1, '1'}, {SDL_SCANCODE_2, '2'}, {SDL_SCANCODE_3, '3'}, {SDL_SCANCODE_4, '4'},
    {SDL_SCANCODE_5, '5'}, {SDL_SCANCODE_6, '6'}, {SDL_SCANCODE_7, '7'}, {SDL_SCANCODE_8, '8'},
    {SDL_SCANCODE_9, '9'}, {SDL_SCANCODE_0, '0'},
    {SDL_SCANCODE_RETURN, vk::Return}, {SDL_SCANCODE_KP_ENTER, vk::Return},
    {SDL_SCANCODE_RETURN2, vk::Return},
    {SDL_SCANCODE_ESCAPE, vk::Escape}, {SDL_SCANCODE_BACKSPACE, vk::Back},
    {SDL_SCANCODE_TAB, vk::Tab}, {SDL_SCANCODE_SPACE, vk::Space},
    {SDL_SCANCODE_MINUS, vk::OemMinus}, {SDL_SCANCODE_EQUALS, vk::OemPlus},
    {SDL_SCANCODE_LEFTBRACKET, vk::Oem4}, {SDL_SCANCODE_RIGHTBRACKET, vk::Oem6},
    {SDL_SCANCODE_BACKSLASH, vk::Oem5}, {SDL_SCANCODE_NONUSHASH, vk::Oem5},
    {SDL_SCANCODE_SEMICOLON, vk::Oem1}, {SDL_SCANCODE_APOSTROPHE, vk::Oem7},
    {SDL_SCANCODE_GRAVE, vk::Oem3},
    {SDL_SCANCODE_COMMA, vk::OemComma}, {SDL_SCANCODE_PERIOD, vk::OemPeriod},
    {SDL_SCANCODE_SLASH, vk::Oem2},
    {SDL_SCANCODE_CAPSLOCK, vk::Capital},
    {SDL_SCANCODE_F1, vk::F1}, {SDL_SCANCODE_F2, vk::F2}, {SDL_SCANCODE_F3, vk::F3},
    {SDL_SCANCODE_F4, vk::F4}, {SDL_SCANCODE_F5, vk::F5}, {SDL_SCANCODE_F6, vk::F6},
    {SDL_SCANCODE_F7, vk::F7}, {SDL_SCANCODE_F8, vk::F8}, {SDL_SCANCODE_F9, vk::F9},
    {SDL_SCANCODE_F10, vk::F10}, {SDL_SCANCODE_F11, vk::F11}, {SDL_SCANCODE_F12, vk::F12},
    {SDL_SCANCODE_PRINTSCREEN, vk::Snapshot}, {SDL_SCANCODE_SCROLLLOCK, vk::Scroll},
    {SDL_SCANCODE_PAUSE, vk::Pause},
    {SDL_SCANCODE_INSERT, vk::Insert}, {SDL_SCANCODE_HOME, vk::Home},
    {SDL_SCANCODE_PAGEUP, vk::Prior},
    {SDL_SCANCODE_DELETE, vk::Delete}, {SDL_SCANCODE_END, vk::End},
    {SDL_SCANCODE_PAGEDOWN, vk::Next},
    {SDL_SCANCODE_RIGHT, vk::Right}, {SDL_SCANCODE_LEFT, vk::Left},
    {SDL_SCANCODE_DOWN, vk::Down}, {SDL_SCANCODE_UP, vk::Up},
    {SDL_SCANCODE_NUMLOCKCLEAR, vk::NumLock},
    {SDL_SCANCODE_KP_DIVIDE, vk::Divide}, {SDL_SCANCODE_KP_MULTIPLY, vk::Multiply},
    {SDL_SCANCODE_KP_MINUS, vk::Subtract}, {SDL_SCANCODE_KP_PLUS, vk::Add},
    {SDL_SCANCODE_KP_1, vk::Numpad1}, {SDL_SCANCODE_KP_2, vk::Numpad2},
    {SDL_SCANCODE_KP_3, vk::Numpad3}, {SDL_SCANCODE_KP_4, vk::Numpad4},
    {SDL_SCANCODE_KP_5, vk::Numpad5}, {SDL_SCANCODE_KP_6, vk::Numpad6},
    {SDL_SCANCODE_KP_7, vk::Numpad7}, {SDL_SCANCODE_KP_8, vk::Numpad8},
    {SDL_SCANCODE_KP_9, vk::Numpad9}, {SDL_SCANCODE_KP_0, vk::Numpad0},
    {SDL_SCANCODE_KP_PERIOD, vk::Decimal},
    {SDL_SCANCODE_NONUSBACKSLASH, vk::Oem102},
    {SDL_SCANCODE_APPLICATION, vk::Apps}, {SDL_SCANCODE_MENU, vk::Apps},
    {SDL_SCANCODE_F13, vk::F13}, {SDL_SCANCODE_F14, vk::F14}, {SDL_SCANCODE_F15, vk::F15},
    {SDL_SCANCODE_F16, vk::F16}, {SDL_SCANCODE_F17, vk::F17}, {SDL_SCANCODE_F18, vk::F18},
    {SDL_SCANCODE_F19, vk::F19}, {SDL_SCANCODE_F20, vk::F20}, {SDL_SCANCODE_F21, vk::F21},
    {SDL_SCANCODE_F22, vk::F22}, {SDL_SCANCODE_F23, vk::F23}, {SDL_SCANCODE_F24, vk::F24},
    {SDL_SCANCODE_MUTE, vk::VolumeMute}, {SDL_SCANCODE_VOLUMEUP, vk::VolumeUp},
    {SDL_SCANCODE_VOLUMEDOWN, vk::VolumeDown},
    {SDL_SCANCODE_LCTRL, vk::LControl}, {SDL_SCANCODE_LSHIFT, vk::LShift},
    {SDL_SCANCODE_LALT, vk::LMenu}, {SDL_SCANCODE_LGUI, vk::LWin},
    {SDL_SCANCODE_RCTRL, vk::RControl}, {SDL_SCANCODE_RSHIFT, vk::RShift},
    {SDL_SCANCODE_RALT, vk::RMenu}, {SDL_SCANCODE_RGUI, vk::RWin},
    // clang-format on
};

// The table indexed by scancode, 0 where unmapped (no virtual key is 0).
constexpr auto kVkByScancode = [] {
    // SDL_SCANCODE_RGUI is 231 and the highest scancode in the table, which makes 232 elements. An
    // entry with a higher scancode needs a larger array; without it the index runs out of bounds
    // during constant evaluation and the build fails. The braces zero the array, which is what
    // marks the gaps as unmapped.
    std::array<std::uint16_t, SDL_SCANCODE_RGUI + 1> by{};
    // If a scancode were listed twice, the later entry would overwrite the earlier one here.
    for (const ScancodeVk& e : kScancodeVk) by[static_cast<std::size_t>(e.scancode)] = e.vk;
    return by;
}();

// Holds the codes that keyboard_code_to_scancode cannot work out by arithmetic. Letters, digits
// and keypad digits are left to in_run, so this table is not the full set of accepted codes. A
// name in neither place, such as "Escape", has no scancode.
constexpr KeyboardCode kNamedCodes[] = {
    {"Enter", SDL_SCANCODE_RETURN},
    {"Tab", SDL_SCANCODE_TAB},
    {"Space", SDL_SCANCODE_SPACE},
    {"Backspace", SDL_SCANCODE_BACKSPACE},
    {"Minus", SDL_SCANCODE_MINUS},
    {"Equal", SDL_SCANCODE_EQUALS},
    {"BracketLeft", SDL_SCANCODE_LEFTBRACKET},
    {"BracketRight", SDL_SCANCODE_RIGHTBRACKET},
    {"Backslash", SDL_SCANCODE_BACKSLASH},
    {"Semicolon", SDL_SCANCODE_SEMICOLON},
    {"Quote", SDL_SCANCODE_APOSTROPHE},
    {"Backquote", SDL_SCANCODE_GRAVE},
    {"Comma", SDL_SCANCODE_COMMA},
    {"Period", SDL_SCANCODE_PERIOD},
    {"Slash", SDL_SCANCODE_SLASH},
    {"Insert", SDL_SCANCODE_INSERT},
    {"Home", SDL_SCANCODE_HOME},
    {"PageUp", SDL_SCANCODE_PAGEUP},
    {"End", SDL_SCANCODE_END},
    {"PageDown", SDL_SCANCODE_PAGEDOWN},
    {"ArrowRight", SDL_SCANCODE_RIGHT},
    {"ArrowLeft", SDL_SCANCODE_LEFT},
    {"ArrowDown", SDL_SCANCODE_DOWN},
    {"ArrowUp", SDL_SCANCODE_UP},
    {"ControlLeft", SDL_SCANCODE_LCTRL},
    {"ShiftLeft", SDL_SCANCODE_LSHIFT},
    {"AltLeft", SDL_SCANCODE_LALT},
    {"ControlRight", SDL_SCANCODE_RCTRL},
    {"ShiftRight", SDL_SCANCODE_RSHIFT},
    {"AltRight", SDL_SCANCODE_RALT},
};

// SDL numbers the paddles P1, P3, P2, P4: upper right, upper left, lower right, lower left.
constexpr PadButtonFlag kPadButtons[] = {
    {SDL_CONTROLLER_BUTTON_A, pad::A},
    {SDL_CONTROLLER_BUTTON_B, pad::B},
    {SDL_CONTROLLER_BUTTON_X, pad::X},
    {SDL_CONTROLLER_BUTTON_Y, pad::Y},
    {SDL_CONTROLLER_BUTTON_BACK, pad::Back},
    {SDL_CONTROLLER_BUTTON_GUIDE, pad::Guide},
    {SDL_CONTROLLER_BUTTON_START, pad::Start},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, pad::LeftStick},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, pad::RightStick},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, pad::LeftShoulder},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, pad::RightShoulder},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, pad::DpadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, pad::DpadDown},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, pad::DpadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, pad::DpadRight},
    {SDL_CONTROLLER_BUTTON_MISC1, pad::Misc1},
    {SDL_CONTROLLER_BUTTON_PADDLE1, pad::RightPaddle1},
    {SDL_CONTROLLER_BUTTON_PADDLE2, pad::LeftPaddle1},
    {SDL_CONTROLLER_BUTTON_PADDLE3, pad::RightPaddle2},
    {SDL_CONTROLLER_BUTTON_PADDLE4, pad::LeftPaddle2},
    {SDL_CONTROLLER_BUTTON_TOUCHPAD, pad::Touchpad},
};

// The n-th scancode of a run SDL numbers in order: A–Z, 1–9 then 0, keypad 1–9 then 0.
std::optional<int> in_run(std::string_view code, std::string_view prefix, char first, char last,
                          int base) {
    // Requires exactly one character after the prefix, so "Key" and "KeyAB" both fail. It also
    // guarantees that the string is not empty before back() reads it.
    if (code.size() != prefix.size() + 1 || !code.starts_with(prefix)) return std::nullopt;
    const char c = code.back();
    // Rejects a wrong last character, such as the one in "Key1", before it can turn into an offset
    // outside the run.
    if (c < first || c > last) return std::nullopt;
    // SDL_SCANCODE_A is 4, so "KeyC" gives 4 + ('C' - 'A') = 6, which is SDL_SCANCODE_C.
    return base + (c - first);
}

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole program and the
// caller owns nothing.
std::span<const ScancodeVk> scancode_vk_table() {
    return kScancodeVk;
}

// Reads the array built at compile time, so the cost does not grow with the table. Any int is
// accepted.
std::optional<std::uint16_t> scancode_to_vk(int scancode) {
    // Negative values and those from 232 up lie outside the array and must be turned away before
    // the index below.
    if (scancode < 0 || static_cast<std::size_t>(scancode) >= kVkByScancode.size())
        return std::nullopt;
    const std::uint16_t v = kVkByScancode[static_cast<std::size_t>(scancode)];
    // A scancode can be in range and still have no entry; scancode 0, SDL_SCANCODE_UNKNOWN, is one
    // such case.
    if (v == 0) return std::nullopt;
    return v;
}

// Lists the named codes alone; codes such as "KeyA", "Digit1" or "Numpad1" are accepted by
// keyboard_code_to_scancode but do not appear here.
std::span<const KeyboardCode> named_keyboard_codes() {
    return kNamedCodes;
}

// Tries the computed runs first and then searches the named table. Matching is exact and
// case-sensitive: "KeyA" is found, "keya" is not.
std::optional<int> keyboard_code_to_scancode(std::string_view code) {
    if (auto sc = in_run(code, "Key", 'A', 'Z', SDL_SCANCODE_A)) return sc;
    // SDL numbers 1 to 9 as 30 to 38 and puts 0 after them at 39. Counting '0' from '1' would give
    // 29, the scancode of Z, so zero is handled by itself and the run below starts at '1'.
    if (code == "Digit0") return SDL_SCANCODE_0;
    if (auto sc = in_run(code, "Digit", '1', '9', SDL_SCANCODE_1)) return sc;
    // The keypad has the same order: 1 to 9 are 89 to 97 and 0 is 98. "Numpad5" becomes 89 + 4 =
    // 93, while zero again needs its own line.
    if (code == "Numpad0") return SDL_SCANCODE_KP_0;
    if (auto sc = in_run(code, "Numpad", '1', '9', SDL_SCANCODE_KP_1)) return sc;
    const auto* named = std::find_if(std::begin(kNamedCodes), std::end(kNamedCodes),
                                     [&](const KeyboardCode& k) { return k.code == code; });
    if (named == std::end(kNamedCodes)) return std::nullopt;
    return named->scancode;
}

std::span<const PadButtonFlag> pad_button_table() {
    return kPadButtons;
}

// Searches the table for the button. An unlisted number, including SDL's invalid button -1, gives
// 0, which leaves a mask unchanged when it is ORed in.
std::uint32_t pad_button_flag(int sdl_button) {
    const auto* entry =
        std::find_if(std::begin(kPadButtons), std::end(kPadButtons),
                     [&](const PadButtonFlag& b) { return b.sdl_button == sdl_button; });
    return entry == std::end(kPadButtons) ? 0 : entry->flag;
}

}  // namespace pelsar::stream
