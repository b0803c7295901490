// The surface window with a real pointer and keyboard (xdotool): focus follows the mouse, key
// counters tell repeats apart, a focus taken away comes back, and keys that never arrive are
// reported.
#include <gtest/gtest.h>

#include "presenter/surface_window.h"
#include "presenter_harness.h"

using namespace pelsar;
using namespace pelsar::testing;
using namespace std::chrono_literals;

namespace {

constexpr stream::SurfaceRect kRect{100, 50, 640, 400};

// A live stream on the embedded surface; the pointer is parked over the web view.
void start(PresenterScene& s) {
    auto placed = s.on_main([&] { return s.presenter->surface().place(s.app(), kRect, true); });
    ASSERT_TRUE(placed) << placed.error();
    s.set_live(true);
    s.publish(colour_bars(320, 180, {{200, 0, 0}}, stream::PixelLayout::I420));
    ASSERT_TRUE(PresenterScene::wait_until([&] { return s.presented() > 0; }));
    auto [wx, wy] = s.window_origin();
    xdotool({"mousemove", std::to_string(wx + 900), std::to_string(wy + 600)});
}

std::string focus(PresenterScene& s) {
    return s.on_main([&] { return s.presenter->surface().describe_focus(); });
}

void pointer_on_surface(PresenterScene& s) {
    auto [wx, wy] = s.window_origin();
    xdotool({"mousemove", std::to_string(wx + kRect.x + 300), std::to_string(wy + kRect.y + 200)});
}

}  // namespace

TEST_F(SurfaceGui, FocusFollowsThePointerAndCountsRepeatsApart) {
    PresenterScene scene;
    scene.run([](PresenterScene& s) {
        start(s);
        EXPECT_NE(focus(s), "yüzey");
        pointer_on_surface(s);
        ASSERT_TRUE(PresenterScene::wait_until([&] { return focus(s) == "yüzey"; })) << focus(s);

        const auto messages = s.on_main([&] { return s.presenter->surface().key_messages(); });
        const auto keys = s.on_main([&] { return s.presenter->surface().window_keys(); });
        // A key held past the server's auto-repeat delay sends presses without releases: they
        // count as key messages, not as window keys.
        xdotool({"keydown", "a", "sleep", "1.5", "keyup", "a", "key", "b"});
        EXPECT_TRUE(PresenterScene::wait_until([&] {
            return s.on_main([&] { return s.presenter->surface().key_messages(); }) > messages + 6;
        })) << s.on_main([&] { return s.presenter->surface().key_messages(); }) - messages;
        EXPECT_EQ(s.on_main([&] { return s.presenter->surface().window_keys(); }), keys + 2);

        auto [wx, wy] = s.window_origin();
        xdotool({"mousemove", std::to_string(wx + 900), std::to_string(wy + 600)});
        EXPECT_TRUE(PresenterScene::wait_until([&] { return focus(s) != "yüzey"; })) << focus(s);
    });
}

TEST_F(SurfaceGui, FocusRecoveryLogsAtMostOnceASecond) {
    PresenterScene scene;
    scene.run([](PresenterScene& s) {
        start(s);
        pointer_on_surface(s);
        ASSERT_TRUE(PresenterScene::wait_until([&] { return focus(s) == "yüzey"; }));
        const std::uint64_t main_xid = *s.app().get_window("main")->x11_window();
        const std::string prefix = "klavye odağı yüzeye geri alındı";
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < 4; ++i) {
            s.on_main([&] { stream::set_x_focus(main_xid); });
            EXPECT_TRUE(PresenterScene::wait_until([&] { return focus(s) == "yüzey"; }));
            std::this_thread::sleep_for(100ms);
        }
        const auto took = std::chrono::steady_clock::now() - began;
        int lines = 0;
        for (const auto& e : s.log.events())
            if (e.message.starts_with(prefix)) ++lines;
        // Four recoveries within about half a second log once; a machine slow enough to spread
        // them over more seconds may log once in each.
        EXPECT_GE(lines, 1);
        EXPECT_LE(lines, 1 + took / 1s)
            << "in " << std::chrono::duration<double>(took).count() << " s";
    });
}

TEST_F(SurfaceGui, ReportsPressesThatNeverArrive) {
    PresenterScene scene;
    scene.run([](PresenterScene& s) {
        start(s);
        pointer_on_surface(s);
        ASSERT_TRUE(PresenterScene::wait_until([&] { return focus(s) == "yüzey"; }));
        // Another client grabs the keyboard: the keys are down but reach someone else.
        KeyboardThief thief;
        ASSERT_TRUE(thief.ok());
        const auto messages = s.on_main([&] { return s.presenter->surface().key_messages(); });
        // Keys already down when the presenter first looks do not count: look before pressing.
        ASSERT_TRUE(PresenterScene::wait_until(
            [&] { return s.on_main([&] { return s.presenter->surface().watching_keys(); }); }));
        xdotool({"keydown", "q", "keydown", "w"});
        std::this_thread::sleep_for(800ms);
        EXPECT_FALSE(s.has_message_prefix("klavyeye basılıyor ama yüzeye tuş gelmiyor"));
        xdotool({"keydown", "e"});
        EXPECT_TRUE(PresenterScene::wait_until(
            [&] { return s.has_message_prefix("klavyeye basılıyor ama yüzeye tuş gelmiyor"); }));
        EXPECT_EQ(s.on_main([&] { return s.presenter->surface().key_messages(); }), messages);
        xdotool({"keyup", "q", "keyup", "w", "keyup", "e"});
    });
}
