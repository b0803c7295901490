// Input end to end against the real peers under a private X server: xdotool's keys, clicks,
// wheel and motion and SDL's virtual joysticks go through the presenter, the input capture and
// the program's engine to the fake host, which decodes what arrives; the fake agent's cursor
// channel says when the host cursor is hidden, and the host's rumble comes back to the pad.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "connection/current_stream.h"
#include "core/connection.h"
#include "cursor_channel.h"
#include "fake_host.h"
#include "input/host_cursor.h"
#include "input/input_capture.h"
#include "input_events.h"
#include "media/video.h"
#include "media/video_clips.h"
#include "presenter/presenter_harness.h"
#include "presenter/presenter_input.h"
#include "stream/tessaline_engine.h"
#include "tessaline-common/fake_host_server.h"

using namespace pelsar;
using namespace pelsar::testing;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// Rumble from the host goes where the program's callbacks send it: the presenter's queue.
class HostRequests final : public tessaline::ConnectionListener,
                           public tessaline::SessionEventHandler {
  public:
    explicit HostRequests(std::shared_ptr<stream::RumbleQueue> rumble)
        : rumble_(std::move(rumble)) {}
    void stage_starting(int) override {}
    void stage_complete(int) override {}
    void stage_failed(int, std::int32_t) override {}
    void connection_started() override {}
    void log_message(const std::string&) override {}
    void connection_status_update(int) override {}
    void set_hdr_mode(bool, std::optional<tessaline::HdrMetadata>) override {}
    void rumble(std::uint16_t c, std::uint16_t low, std::uint16_t high) override {
        rumble_->push({0, c, low, high});
    }
    void rumble_triggers(std::uint16_t c, std::uint16_t left, std::uint16_t right) override {
        rumble_->push({1, c, left, right});
    }
    void set_motion_event_state(std::uint16_t, std::uint8_t, std::uint16_t) override {}
    void set_adaptive_triggers(std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t,
                               const std::array<std::uint8_t, 10>&,
                               const std::array<std::uint8_t, 10>&) override {}
    void set_controller_led(std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t) override {}
    void connection_terminated(std::int32_t) override {}

  private:
    std::shared_ptr<stream::RumbleQueue> rumble_;
};

// A Sunshine fake host on `address`, connected through the program's engine; the connection
// waits in the scene's `next_connection` until the scene goes live.
struct HostSide {
    std::unique_ptr<fakehost::FakeHost> host;
    std::size_t mark = 0;  // input packets before the case's own

    void connect(PresenterScene& s, const std::string& address) {
        fakehost::FakeHostConfig hc;
        hc.bind_address = address;
        for (int i = 0; i < 16; ++i) hc.input_key[i] = static_cast<std::uint8_t>(0x41 + i);
        auto started = fakehost::FakeHost::start(hc);
        ASSERT_TRUE(started) << started.error();
        host = std::move(*started);
        auto engine = stream::tessaline_engine();
        ASSERT_TRUE(engine) << engine.error().debug();
        auto decoder = stream::new_video_decoder(s.metrics, stream::VideoBackendChoice::Auto,
                                                 kInputRect.width * kInputRect.height,
                                                 s.presenter->frame_outlet());
        ASSERT_TRUE(decoder) << decoder.error();
        const tessaline::StreamConfiguration config = stream::testing::session_config(0x1);
        auto requests = std::make_shared<HostRequests>(s.rumble);
        auto connection = (*engine)->start_connection(
            stream::ConnectionStart{tessaline::fixtures::server_information_of(
                                        *host, {7, 1, 431, -1, tessaline::ServerType::Sunshine}),
                                    config, requests, requests, std::move(*decoder), nullptr});
        ASSERT_TRUE(connection) << connection.error().debug();
        s.next_connection = std::move(*connection);
    }

    // What the host decoded since the last mark, without absolute positions unless asked.
    Lines events(bool positions = false) const {
        const auto records = host->input_packets();
        Lines out;
        for (std::size_t i = mark; i < records.size(); ++i) {
            const auto e = fakehost::read_input_event(records[i].packet);
            if (e.kind == fakehost::InputEvent::Kind::HapticsEnable) continue;
            if (!positions && e.kind == fakehost::InputEvent::Kind::Position) continue;
            out.push_back(e.text());
        }
        return out;
    }
    void set_mark() { mark = host->input_packets().size(); }
    bool saw(const std::string& line, bool positions = false) const {
        return host->wait_until([&] {
            const Lines l = events(positions);
            return std::find(l.begin(), l.end(), line) != l.end();
        });
    }
    // Waits for `last`, then compares everything since the mark.
    void expect(const Lines& want, bool positions = false) {
        EXPECT_TRUE(saw(want.back(), positions)) << fmt::format("{}", fmt::join(events(), " / "));
        EXPECT_EQ(events(positions), want);
        set_mark();
    }

    void end(PresenterScene& s) {
        if (auto c = s.slot->take()) c->stop();
        s.presenter->latest_frames().clear();
        EXPECT_TRUE(host->faults().empty()) << fmt::format("{}", fmt::join(host->faults(), " / "));
    }
};

}  // namespace

TEST_F(InputEndToEnd, EmbeddedInputReachesTheFakeHost) {
    PresenterScene scene;
    scene.run(
        [](PresenterScene& s) {
            HostSide side;
            ASSERT_NO_FATAL_FAILURE(side.connect(s, "127.0.74.1"));
            std::string error;
            auto cursor = fake_agent::CursorChannel::start({"127.0.74.1", 47987, ""}, &error);
            ASSERT_TRUE(cursor) << error;
            ASSERT_NO_FATAL_FAILURE(embedded_capture(s));
            auto streams = std::make_shared<stream::CurrentStream>();
            // The channel's thread, joined after its stream ends however the scenario leaves.
            struct ChannelThread {
                std::shared_ptr<stream::CurrentStream> streams;
                std::thread thread;
                ~ChannelThread() {
                    streams->end();
                    thread.join();
                }
            } channel{streams, std::thread([host_cursor = s.host_cursor, t = streams->begin()] {
                          stream::host_cursor_loop(*host_cursor, "127.0.74.1", t);
                      })};
            ASSERT_TRUE(cursor->wait_until([](auto& c) { return c.connected(); }, 30s));
            side.set_mark();

            // A held Shift is the key's physical modifier at the host, and its own key-up has none.
            xdotool({"keydown", "shift"});
            ASSERT_TRUE(side.saw("key 0xa0 3 1"));
            xdotool({"key", "a"});
            ASSERT_TRUE(side.saw("key 0x41 4 1"));
            xdotool({"keyup", "shift"});
            side.expect({"key 0xa0 3 1", "key 0x41 3 1", "key 0x41 4 1", "key 0xa0 4 0"});

            xdotool({"click", "1", "click", "3", "click", "4", "click", "5"});
            side.expect({"button 7 1", "button 8 1", "button 7 3", "button 8 3", "scroll 120",
                         "scroll -120"});

            // 320×180 on 640×400: the picture is 640×360 from y = 20.
            auto [wx, wy] = s.window_origin();
            const int left = wx + kInputRect.x, top = wy + kInputRect.y;
            xdotool({"mousemove", std::to_string(left + 100), std::to_string(top + 120)});
            EXPECT_TRUE(side.saw("position 100 100 640 360", true));
            xdotool({"mousemove", std::to_string(left + 639), std::to_string(top + 379)});
            EXPECT_TRUE(side.saw("position 639 359 640 360", true));
            side.set_mark();

            // The agent hides the host cursor: the mouse goes as moves, and the first move after
            // the position was forgotten (as a new stream does) only learns where it is.
            s.host_cursor->forget_position();
            ASSERT_TRUE(cursor->send("   hidden\r\n"));
            ASSERT_TRUE(PresenterScene::wait_until([&] {
                return s.log.has_message("makinedeki imleç: gizli — fare hareket olarak gider");
            }));
            xdotool({"mousemove", std::to_string(left + 110), std::to_string(top + 120)});
            xdotool({"mousemove", std::to_string(left + 130), std::to_string(top + 140)});
            EXPECT_TRUE(side.saw("move 10 10"));
            EXPECT_EQ(side.events(true), Lines{"move 10 10"});
            side.set_mark();

            // The agent going away makes the cursor visible again: positions once more.
            cursor->drop_connection();
            ASSERT_TRUE(PresenterScene::wait_until([&] {
                return s.log.has_message("makinedeki imleç: görünür — fare konum olarak gider");
            }));
            xdotool({"mousemove", std::to_string(left + 320), std::to_string(top + 200)});
            EXPECT_TRUE(side.saw("position 320 180 640 360", true));
            EXPECT_TRUE(side.events().empty())
                << fmt::format("{}", fmt::join(side.events(), " / "));

            streams->end();
            side.end(s);
        },
        90);
    tessaline::core::retire_termination_thread();
}

TEST_F(InputEndToEnd, FullscreenKeysAndMovesReachTheFakeHost) {
    PresenterScene scene;
    scene.run(
        [](PresenterScene& s) {
            HostSide side;
            ASSERT_NO_FATAL_FAILURE(side.connect(s, "127.0.74.2"));
            ASSERT_NO_FATAL_FAILURE(fullscreen_capture(s));
            side.set_mark();

            xdotool({"keydown", "ctrl"});
            ASSERT_TRUE(side.saw("key 0xa2 3 2"));
            xdotool({"key", "b"});
            ASSERT_TRUE(side.saw("key 0x42 4 2"));
            xdotool({"keyup", "ctrl"});
            side.expect({"key 0xa2 3 2", "key 0x42 3 2", "key 0x42 4 2", "key 0xa2 4 0"});

            // Right Alt is no hotkey Alt: it reaches the host, and so does the key it holds.
            xdotool({"keydown", "ISO_Level3_Shift"});
            ASSERT_TRUE(side.saw("key 0xa5 3 4"));
            xdotool({"key", "k"});
            ASSERT_TRUE(side.saw("key 0x4b 4 4"));
            xdotool({"keyup", "ISO_Level3_Shift"});
            side.expect({"key 0xa5 3 4", "key 0x4b 3 4", "key 0x4b 4 4", "key 0xa5 4 0"});

            xdotool({"mousemove_relative", "--", "7", "-3"});
            side.expect({"move 7 -3"});
            xdotool({"click", "2", "click", "4"});
            side.expect({"button 7 2", "button 8 2", "scroll 120"});

            // Alt+K asks the page for the keypad; K itself never reaches the host.
            xdotool({"key", "alt+k"});
            EXPECT_TRUE(PresenterScene::wait_until([&] {
                std::lock_guard lock(s.hotkeys_mutex);
                return std::count(s.hotkeys.begin(), s.hotkeys.end(), "keypad-toggle") == 1;
            }));
            xdotool({"key", "d"});
            EXPECT_TRUE(side.saw("key 0x44 4 0"));
            for (const auto& line : side.events())
                EXPECT_FALSE(line.starts_with("key 0x4b")) << line;
            side.set_mark();

            // PrtSc is the client's: a marker key after it is all the host gets.
            xdotool({"key", "Print", "key", "d"});
            side.expect({"key 0x44 3 0", "key 0x44 4 0"});

            // With the keypad on, arrows reach the host as the virtual pad's stick.
            s.input->store_keypad(true, stream::default_keypad_bindings());
            EXPECT_TRUE(side.saw("arrival 0 0 0x3ff7ff 1"));
            xdotool({"keydown", "Up", "keydown", "Right"});
            EXPECT_TRUE(side.saw("state 0 0x1 0x0 0 0 23170 23170 0 0"));
            side.set_mark();
            xdotool({"keyup", "Up", "keyup", "Right"});
            EXPECT_TRUE(side.saw("state 0 0x1 0x0 0 0 0 0 0 0"));
            s.input->store_keypad(false, stream::default_keypad_bindings());
            // C is one of the keypad's buttons: type it only once the pad has left the host.
            EXPECT_TRUE(side.saw("state 0 0x0 0x0 0 0 0 0 0 0"));

            // Focus leaving the fullscreen window lets go of what is held at the host.
            xdotool({"keydown", "c"});
            EXPECT_TRUE(side.saw("key 0x43 3 0"));
            const std::uint64_t main = *s.app().get_window("main")->x11_window();
            xdotool({"windowfocus", "--sync", std::to_string(main)});
            EXPECT_TRUE(side.saw("key 0x43 4 0"));
            xdotool({"keyup", "c"});

            side.end(s);
        },
        90);
    tessaline::core::retire_termination_thread();
}

TEST_F(InputEndToEnd, GamepadsAndRumbleWithTheFakeHost) {
    PresenterScene scene;
    scene.run(
        [](PresenterScene& s) {
            HostSide side;
            ASSERT_NO_FATAL_FAILURE(side.connect(s, "127.0.74.3"));
            ASSERT_NO_FATAL_FAILURE(embedded_capture(s));
            side.set_mark();

            VirtualPad pad;
            const int index = pad.attach(s);
            ASSERT_GE(index, 0);
            // Arrival: type 0, the buttons SDL can give, rumble and trigger rumble; then the
            // state that announces the mask.
            side.expect({"arrival 0 0 0x3ff7ff 3", "state 0 0x1 0x0 0 0 0 0 0 0"});
            SDL_Joystick* joystick = s.on_main([&] { return SDL_JoystickOpen(index); });
            ASSERT_NE(joystick, nullptr);
            s.on_main([&] {
                SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 1);
                SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTY, -32768);
                SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
            });
            EXPECT_TRUE(side.saw("state 0 0x1 0x1000 0 255 0 32767 0 0"));
            side.set_mark();

            side.host->send_rumble(0, 1000, 2000);
            side.host->send_rumble_triggers(0, 300, 400);
            EXPECT_TRUE(
                PresenterScene::wait_until([&] { return pad.low == 1000 && pad.high == 2000; }));
            EXPECT_TRUE(
                PresenterScene::wait_until([&] { return pad.left == 300 && pad.right == 400; }));

            s.on_main([&] {
                SDL_JoystickClose(joystick);
                SDL_JoystickDetachVirtual(index);
            });
            EXPECT_TRUE(side.saw("state 0 0x0 0x0 0 0 0 0 0 0"));
            EXPECT_EQ(side.events().back(), "state 0 0x0 0x0 0 0 0 0 0 0");

            side.end(s);
        },
        90);
    tessaline::core::retire_termination_thread();
}
