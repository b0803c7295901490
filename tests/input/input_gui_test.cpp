// Input end to end under a private X server: xdotool's keys, clicks, wheel and motion and SDL's
// virtual joysticks go through the presenter and the input capture into the live connection.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "input/input_capture.h"
#include "presenter/presenter_harness.h"
#include "presenter/presenter_input.h"
#include "presenter/surface_window.h"

using namespace pelsar;
using namespace pelsar::testing;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

constexpr stream::SurfaceRect kRect = kInputRect;

// Polls the recorded sends for an exact whole line, in any position, for up to `ms`. A line left
// from an earlier step would match too, hence the `clear()` calls between steps.
bool sent(PresenterScene& s, const std::string& line, int ms = 10000) {
    return PresenterScene::wait_until(
        [&] {
            auto lines = s.sends->lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        ms);
}

// Takes one look at a snapshot and does not wait, so a check for absence means something only
// after a later effect of the same input has been awaited.
bool any_starts(const Lines& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
}

}  // namespace

TEST_F(InputEndToEnd, EmbeddedKeysButtonsWheelAndPositions) {
    PresenterScene scene;
    scene.run([](PresenterScene& s) {
        embedded_capture(s);
        // Drops whatever starting the capture sent, since the comparison below is exact.
        s.sends->clear();
        xdotool({"key", "a", "click", "1", "click", "4"});
        // The wheel comes last, so once it shows up the key and button lines before it are there
        // as well.
        EXPECT_TRUE(sent(s, "hiscroll 120"));
        Lines lines = s.sends->lines();
        // Pointer positions may be mixed in with the clicks; only the order of the other events is
        // compared.
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.starts_with("position"); }),
                    lines.end());
        EXPECT_EQ(lines, (Lines{"key 0x41 3 0", "key 0x41 4 0", "button 7 1", "button 8 1",
                                "hiscroll 120"}));
        // 320×180 on 640×400: the picture is 640×360 from y = 20, so (320, 200) is its centre.
        s.sends->clear();
        auto [wx, wy] = s.window_origin();
        // Window y 120 less the 20 rows above the picture gives 100 in the 640×360 picture.
        xdotool(
            {"mousemove", std::to_string(wx + kRect.x + 100), std::to_string(wy + kRect.y + 120)});
        EXPECT_TRUE(sent(s, "position 100 100 640 360"));
        // Once the agent says the cursor is hidden, moves go relative; the first only learns.
        s.host_cursor->forget_position();
        s.host_cursor->set_visible(false);
        s.sends->clear();
        xdotool(
            {"mousemove", std::to_string(wx + kRect.x + 110), std::to_string(wy + kRect.y + 120)});
        // 20 pixels each way on a picture shown at twice its size make a move of 10 10.
        xdotool(
            {"mousemove", std::to_string(wx + kRect.x + 130), std::to_string(wy + kRect.y + 140)});
        EXPECT_TRUE(sent(s, "move 10 10"));
        EXPECT_FALSE(any_starts(s.sends->lines(), "position"));
        s.host_cursor->set_visible(true);
    });
}

TEST_F(InputEndToEnd, FullscreenHotkeysKeypadFocusAndPrintScreen) {
    PresenterScene scene;
    scene.run([](PresenterScene& s) {
        fullscreen_capture(s);
        s.sends->clear();
        xdotool({"key", "b"});
        EXPECT_TRUE(sent(s, "key 0x42 3 0"));
        // The `--` ends xdotool's options, so -3 is read as a distance.
        xdotool({"mousemove_relative", "--", "7", "-3"});
        EXPECT_TRUE(sent(s, "move 7 -3"));

        // Alt+K asks the page to toggle the keypad; K itself never reaches the host.
        s.sends->clear();
        xdotool({"key", "alt+k"});
        // The hotkey list is shared with another thread, so each poll takes its mutex.
        EXPECT_TRUE(PresenterScene::wait_until([&] {
            std::lock_guard lock(s.hotkeys_mutex);
            return std::count(s.hotkeys.begin(), s.hotkeys.end(), "keypad-toggle") == 1;
        }));
        EXPECT_FALSE(any_starts(s.sends->lines(), "key 0x4b"))
            << fmt::format("{}", fmt::join(s.sends->lines(), " / "));

        // With the keypad on, arrows are stick values.
        s.input->store_keypad(true, stream::default_keypad_bindings());
        EXPECT_TRUE(sent(s, "arrival 0 0x1 0 0x3ff7ff 1"));
        xdotool({"keydown", "Up", "keydown", "Right"});
        // Both arrows together give a diagonal of full length: 32767 / √2 ≈ 23170 on each axis, up
        // being positive.
        EXPECT_TRUE(sent(s, "state 0 0x1 0x0 0 0 23170 23170 0 0"));
        xdotool({"keyup", "Up", "keyup", "Right"});
        EXPECT_TRUE(sent(s, "state 0 0x1 0x0 0 0 0 0 0 0"));
        // C, typed further down, is one of the keypad's buttons and must go out as a key again by
        // then.
        s.input->store_keypad(false, stream::default_keypad_bindings());

        // PrtSc is the client's: nothing goes out and a bitmap lands on the clipboard.
        s.sends->clear();
        xdotool({"key", "Print"});
        ASSERT_TRUE(PresenterScene::wait_until(
            [&] { return s.log.has_message("ekran görüntüsü tuşu: PrtSc"); }, 15000));
        // The frame is published only after the key press is logged, so a new picture arrives
        // while the screenshot is pending.
        s.publish(colour_bars(1280, 720, {{90, 90, 90}}, stream::PixelLayout::I420, 2));
        ASSERT_TRUE(PresenterScene::wait_until(
            [&] { return s.has_message_prefix("ekran görüntüsü panoya alındı"); }, 15000));
        int status = 0;
        const std::string bmp =
            run_tool({"xclip", "-selection", "clipboard", "-t", "image/bmp", "-o"}, &status);
        EXPECT_EQ(status, 0);
        // A BMP file begins with the two bytes "BM".
        EXPECT_EQ(bmp.substr(0, 2), "BM");
        EXPECT_FALSE(any_starts(s.sends->lines(), "key 0x2c"));

        // Focus leaving the fullscreen window releases what is held at the host.
        s.sends->clear();
        xdotool({"keydown", "c"});
        EXPECT_TRUE(sent(s, "key 0x43 3 0"));
        const std::uint64_t main = *s.app().get_window("main")->x11_window();
        xdotool({"windowfocus", "--sync", std::to_string(main)});
        // xdotool still holds C here, so this key-up can only come from the focus change.
        EXPECT_TRUE(sent(s, "key 0x43 4 0"));
        // Lets go of the key in the X server too.
        xdotool({"keyup", "c"});
    });
}

TEST_F(InputEndToEnd, VirtualJoysticksAndRumble) {
    PresenterScene scene;
    scene.run([](PresenterScene& s) {
        embedded_capture(s);
        s.sends->clear();
        VirtualPad pad;
        const int index = pad.attach(s);
        ASSERT_GE(index, 0);
        // The final 3 stands for rumble plus trigger rumble; the keypad's pad announces 1.
        EXPECT_TRUE(sent(s, "arrival 0 0x1 0 0x3ff7ff 3"));
        SDL_Joystick* joystick = s.on_main([&] { return SDL_JoystickOpen(index); });
        ASSERT_NE(joystick, nullptr);
        s.on_main([&] {
            SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 1);
            // SDL's stick axis is negative upwards and the host's positive, so -32768 flips to
            // 32767, the most 16 bits can hold.
            SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTY, -32768);
        });
        EXPECT_TRUE(sent(s, "state 0 0x1 0x1000 0 0 0 32767 0 0"));

        // The first field picks the motors: 0 for low and high, 1 for the left and right triggers.
        // The second is the controller number.
        s.rumble->push({0, 0, 1000, 2000});
        s.rumble->push({1, 0, 300, 400});
        EXPECT_TRUE(
            PresenterScene::wait_until([&] { return pad.low == 1000 && pad.high == 2000; }));
        EXPECT_TRUE(
            PresenterScene::wait_until([&] { return pad.left == 300 && pad.right == 400; }));

        s.sends->clear();
        s.on_main([&] {
            SDL_JoystickClose(joystick);
            SDL_JoystickDetachVirtual(index);
        });
        // A and the stick were still held, yet the last state is all zero with the pad's bit gone
        // from the mask, so nothing stays pressed at the host.
        EXPECT_TRUE(sent(s, "state 0 0x0 0x0 0 0 0 0 0 0"));
    });
}
