// The input packets the client sent, read back as typed events (hosts from major 5, where they
// arrive on the control stream). Each event also has a short text form for tests:
// "key 0x41 3 0", "button 7 1", "move 3 -2", "position 100 100 640 360", "scroll 120",
// "hscroll 120", "state 0 0x1 0x1000 0 0 0 32767 0 0", "arrival 0 0 0x3ff7ff 3", "haptics".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_host.h"

namespace pelsar::fakehost {

struct InputEvent {
    enum class Kind {
        Keyboard,
        Move,
        Position,
        Button,
        Scroll,
        HorizontalScroll,
        GamepadState,
        GamepadArrival,
        HapticsEnable,
        Unknown,
    };
    Kind kind = Kind::Unknown;
    std::uint32_t magic = 0;
    std::uint8_t action = 0;     // key 3 down / 4 up; button 7 press / 8 release
    std::uint16_t key = 0;       // Windows virtual key
    std::uint8_t modifiers = 0;  // 1 Shift, 2 Ctrl, 4 Alt, 8 Win
    std::uint8_t button = 0;
    std::int16_t dx = 0, dy = 0;
    std::int16_t x = 0, y = 0, reference_width = 0, reference_height = 0;
    std::int16_t amount = 0;
    std::int16_t controller = 0;
    std::uint16_t active_mask = 0;
    std::uint32_t buttons = 0;  // low 16 bits and the high field
    std::uint8_t left_trigger = 0, right_trigger = 0;
    std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
    std::uint8_t controller_type = 0;
    std::uint16_t capabilities = 0;
    std::uint32_t supported_buttons = 0;

    std::string text() const;
};

// Reads one packet (size field first); Kind::Unknown for a magic it does not know or a packet
// too short for its kind.
InputEvent read_input_event(const Bytes& packet);
std::vector<InputEvent> read_input_events(const std::vector<InputRecord>& records);
std::vector<std::string> input_event_texts(const std::vector<InputRecord>& records);

}  // namespace pelsar::fakehost
