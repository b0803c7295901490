// The presenter drawing into real X windows: pictures from the mailbox read back from the X
// server, the overlay, the fullscreen window and its hold, vsync and the screenshot on the
// clipboard.
#include <gtest/gtest.h>

#include "base/thread_names.h"
#include "presenter/fullscreen_hold.h"
#include "presenter/overlay.h"
#include "presenter/surface_window.h"
#include "presenter_harness.h"
#include "screenshot.h"

using namespace pelsar;
using namespace pelsar::testing;
using namespace std::chrono_literals;
using stream::PixelLayout;

namespace {

const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};
const Rgb kBlack{0, 0, 0};
const std::vector<Rgb> kBars = {kRed, kGreen, kBlue, kWhite};
// The pixel positions in these tests follow from this size. At 640×400 (16:10) a 16:9 picture
// leaves bars above and below and a 4:3 one at the sides, so changing it moves the expected
// points.
constexpr stream::SurfaceRect kRect{100, 50, 640, 400};

// Reads the embedded surface back, in surface coordinates.
Screenshot grab_surface(PresenterScene& s) {
    // grab() takes screen coordinates, so the window's origin is added to the surface's offset.
    // With the window at (10, 20), surface point (0, 0) is read at (110, 70).
    auto [wx, wy] = s.window_origin();
    return s.grab(wx + kRect.x, wy + kRect.y, kRect.width, kRect.height);
}

void place(PresenterScene& s, stream::SurfaceRect rect = kRect) {
    // A fatal assertion leaves just this helper: after a failed placement the test is marked
    // failed, but the caller goes on.
    auto placed = s.on_main([&] { return s.presenter->surface().place(s.app(), rect, true); });
    ASSERT_TRUE(placed) << placed.error();
}

// True once the pixel at (x, y) of the surface shows `colour`.
bool shows(PresenterScene& s, int x, int y, Rgb colour) {
    // Drawing happens some time after publish(), so each try grabs the surface afresh. The
    // comparison has a tolerance because colours change slightly on their way through YUV.
    return PresenterScene::wait_until(
        [&] { return near(rgb_of(grab_surface(s).at(x, y)), colour); });
}

std::uint32_t le32(const std::string& b, std::size_t at) {
    // Each char goes through uint8_t first: where char is signed, 0x80 would widen to 0xffffff80
    // and spill into the higher bytes. The bytes 36 00 00 00 (hex) give 54.
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 |
           std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

// A live stream on the embedded surface showing 320×180 bars, red first.
bool embedded_bars(PresenterScene& s) {
    place(s);
    s.set_live(true);
    s.publish(colour_bars(320, 180, kBars, PixelLayout::I420));
    // The picture is doubled to 640×360, so each of the four bars is 160 wide and x = 80 is the
    // middle of the first.
    return shows(s, 80, 200, kRed);
}

}  // namespace

TEST_F(PresenterGuiTest, EmbeddedPicturesAreLetterboxedInBothLayouts) {
    PresenterScene scene;
    scene.run([](PresenterScene& s) {
        ASSERT_TRUE(embedded_bars(s));
        Screenshot shot = grab_surface(s);
        // 320×180 on 640×400 fills (0, 20, 640, 360) between black bars.
        EXPECT_TRUE(near(rgb_of(shot.at(80, 10)), kBlack));
        // Rows 22 and 377 lie just inside the picture, which covers rows 20 to 379; rows 10 and
        // 390 lie in the bars. The x values 80, 240, 400 and 560 are the middles of the four
        // colour bars.
        EXPECT_TRUE(near(rgb_of(shot.at(80, 22)), kRed));
        EXPECT_TRUE(near(rgb_of(shot.at(240, 200)), kGreen));
        EXPECT_TRUE(near(rgb_of(shot.at(400, 200)), kBlue));
        EXPECT_TRUE(near(rgb_of(shot.at(560, 377)), kWhite));
        EXPECT_TRUE(near(rgb_of(shot.at(560, 390)), kBlack));

        // The same size as NV12 gets a texture of its own and draws.
        s.publish(colour_bars(320, 180, {kBlue, kRed, kGreen, kWhite}, PixelLayout::Nv12, 2));
        EXPECT_TRUE(shows(s, 80, 200, kBlue));
        EXPECT_TRUE(s.log.has_message("doku kuruldu: 320x180 Nv12"));

        // 4:3 is pillarboxed: 533×400 at x = 53.
        s.publish(colour_bars(640, 480, {kGreen}, PixelLayout::I420, 3));
        ASSERT_TRUE(shows(s, 320, 200, kGreen));
        shot = grab_surface(s);
        // The picture ends near x = 586, so 60 and 580 are inside it by a few pixels and 40 and
        // 592 just outside.
        EXPECT_TRUE(near(rgb_of(shot.at(40, 200)), kBlack));
        EXPECT_TRUE(near(rgb_of(shot.at(60, 200)), kGreen));
        EXPECT_TRUE(near(rgb_of(shot.at(580, 200)), kGreen));
        EXPECT_TRUE(near(rgb_of(shot.at(592, 200)), kBlack));

        // Steps without a new picture present nothing.
        const int before = s.presented();
        // Something that must not happen cannot be polled for, so the ticker gets a fixed time in
        // which a needless present would raise the count.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(s.presented(), before);
    });
}

TEST_F(PresenterGuiTest, OverlayIsBlendedOverTheEmbeddedSurfaceOnlyWhenWindowed) {
    PresenterScene scene;
    scene.run([](PresenterScene& s) {
        place(s);
        s.set_live(true);
        const Rgb grey{64, 64, 64};
        auto overlay = [](bool windowed) {
            stream::OverlayBitmap b;
            b.width = 200;
            b.height = 40;
            b.windowed = windowed;
            b.rgba.resize(200 * 40 * 4);
            for (std::size_t y = 0; y < 40; ++y) {
                for (std::size_t x = 0; x < 200; ++x) {
                    // RGBA with colour not multiplied by alpha: columns 0 to 99 are opaque red,
                    // the rest white at alpha 0x80. Over grey 64 the latter gives about 128 + 32 =
                    // 160, where premultiplied blending would saturate to white.
                    char* p = &b.rgba[(y * 200 + x) * 4];
                    const bool opaque = x < 100;
                    p[0] = '\xff';
                    p[1] = opaque ? 0 : '\xff';
                    p[2] = opaque ? 0 : '\xff';
                    p[3] = opaque ? '\xff' : '\x80';
                }
            }
            return b;
        };
        // Set before the picture is published, so the frame that turns the surface grey would
        // already carry the overlay if it were wrongly drawn.
        s.presenter->overlay().set(overlay(false));
        s.publish(colour_bars(640, 400, {grey}, PixelLayout::I420));
        ASSERT_TRUE(shows(s, 320, 200, grey));
        EXPECT_TRUE(near(rgb_of(grab_surface(s).at(250, 30)), grey));

        s.presenter->overlay().set(overlay(true));
        s.publish(colour_bars(640, 400, {grey}, PixelLayout::I420, 2));
        // Centred at (220, 12): the opaque half red, the other half white at half strength.
        ASSERT_TRUE(shows(s, 250, 30, kRed));
        Screenshot shot = grab_surface(s);
        EXPECT_TRUE(near(rgb_of(shot.at(380, 30)), Rgb{160, 160, 160}, 20));
        // The overlay starts at x = (640 - 200) / 2 = 220 and covers rows 12 to 51. The probes at
        // 221 and 13 are one pixel inside the corner; 219, 11 and 53 are just outside.
        EXPECT_TRUE(near(rgb_of(shot.at(221, 13)), kRed));
        EXPECT_TRUE(near(rgb_of(shot.at(219, 30)), grey));
        EXPECT_TRUE(near(rgb_of(shot.at(250, 11)), grey));
        EXPECT_TRUE(near(rgb_of(shot.at(250, 53)), grey));
        s.presenter->overlay().set(std::nullopt);
    });
}

TEST_F(FullscreenHoldGui, KeepsOneWindowAcrossAGap) {
    PresenterScene scene;
    scene.run(
        [](PresenterScene& s) {
            place(s);
            s.set_live(true);
            s.presenter->set_fullscreen_state(true);
            s.publish(colour_bars(1920, 1080, kBars, PixelLayout::I420));
            // The fullscreen window covers the screen (1280×1024): red at the far left.
            ASSERT_TRUE(PresenterScene::wait_until(
                [&] { return near(rgb_of(s.grab(0, 0, 1280, 1024).at(100, 512)), kRed); }));
            std::uint64_t fullscreen = 0;
            for (auto xid : top_level_windows()) {
                // The window is found by title and full-screen size, and its id is kept: the later
                // checks must show that this very window stayed mapped, not that a similar one was
                // opened.
                auto f = inspect_window(xid);
                if (f.mapped && f.net_wm_name == "Pelsár" && f.width == 1280 && f.height == 1024)
                    fullscreen = xid;
            }
            ASSERT_NE(fullscreen, 0u);

            stream::OverlayBitmap b{std::string(20 * 10 * 4, '\xff'), 20, 10, false, false};
            s.presenter->overlay().set(b);
            // The hold is taken while the old stream is still live and released after it has
            // ended. Releasing does not close the window; it stays black, waiting for a successor.
            ASSERT_TRUE(s.presenter->hold_fullscreen());
            s.set_live(false);
            s.presenter->release_fullscreen_hold();
            // Black with the overlay between streams, the same window mapped across 4 s.
            EXPECT_TRUE(PresenterScene::wait_until([&] {
                auto shot = s.grab(0, 0, 1280, 1024);
                return near(rgb_of(shot.at(100, 512)), kBlack) &&
                       near(rgb_of(shot.at(640, 35)), kWhite);
            }));
            // Well below the 10 s after which a hold without a successor closes fullscreen.
            std::this_thread::sleep_for(4s);
            EXPECT_TRUE(inspect_window(fullscreen).mapped);
            EXPECT_TRUE(s.log.has_message("yayın gitti: yüzey siyah bekliyor"));

            s.set_live(true);
            // The successor uses the other pixel layout, so the held window must also cope with a
            // change of picture format.
            s.publish(colour_bars(1920, 1080, kBars, PixelLayout::Nv12, 2));
            EXPECT_TRUE(PresenterScene::wait_until(
                [&] { return near(rgb_of(s.grab(0, 0, 1280, 1024).at(100, 512)), kRed); }));
            EXPECT_TRUE(inspect_window(fullscreen).mapped);
            EXPECT_TRUE(s.log.has_message("tutulan yüzeye yeni yayın geldi"));
            // The new stream has to end the hold before the next one is taken below, while the
            // wish for fullscreen stays set.
            EXPECT_TRUE(PresenterScene::wait_until([&] {
                return s.presenter->fullscreen_hold().state() ==
                       stream::FullscreenHold::State::Idle;
            }));
            EXPECT_TRUE(s.presenter->fullscreen_wanted());

            // A stop without a successor closes fullscreen 10 s later.
            ASSERT_TRUE(s.presenter->hold_fullscreen());
            s.set_live(false);
            s.presenter->release_fullscreen_hold();
            // Read after the release, so the presenter's 10 s may have begun slightly earlier; the
            // 9900 ms bound below leaves room for that. The 12 s wait is the upper bound.
            const auto stopped = std::chrono::steady_clock::now();
            ASSERT_TRUE(PresenterScene::wait_until(
                [&] { return !s.presenter->fullscreen_wanted(); }, 12000));
            const auto took = std::chrono::steady_clock::now() - stopped;
            EXPECT_GE(took, 9900ms);
            EXPECT_TRUE(s.log.has_message("geçişte yeni yayın gelmedi: tam ekran kapatılıyor"));
            // Polled separately, since the window may be unmapped a little after the wish is
            // dropped.
            EXPECT_TRUE(
                PresenterScene::wait_until([&] { return !inspect_window(fullscreen).mapped; }));
            // The list is read under its mutex. Exactly one "on" and one "off" means that neither
            // the gap nor the successor reported a change of fullscreen.
            std::lock_guard lock(s.hotkeys_mutex);
            EXPECT_EQ(s.hotkeys, (std::vector<std::string>{"fullscreen:on", "fullscreen:off"}));
        },
        90);
}

TEST_F(PresenterGuiTest, VsyncSwitchesDuringAStream) {
    PresenterScene scene;
    scene.run([](PresenterScene& s) {
        ASSERT_TRUE(embedded_bars(s));
        // No picture is published until both switches are logged, so a change of vsync must take
        // effect without waiting for a new frame. Waiting for the first message keeps the second
        // call from replacing a request not yet applied.
        s.presenter->set_vsync_wanted(true);
        EXPECT_TRUE(
            PresenterScene::wait_until([&] { return s.log.has_message("dikey eşitleme: açık"); }));
        s.presenter->set_vsync_wanted(false);
        EXPECT_TRUE(PresenterScene::wait_until(
            [&] { return s.log.has_message("dikey eşitleme: kapalı"); }));
        // Blue where the bars showed red proves that drawing still works after both switches.
        s.publish(colour_bars(320, 180, {kBlue}, PixelLayout::I420, 2));
        EXPECT_TRUE(shows(s, 80, 200, kBlue));
    });
}

TEST_F(ScreenshotGui, HoldsThePictureWithoutBarsOrOverlay) {
    PresenterScene scene;
    scene.run([](PresenterScene& s) {
        ASSERT_TRUE(embedded_bars(s));
        s.presenter->overlay().set(
            stream::OverlayBitmap{std::string(8 * 8 * 4, '\xff'), 8, 8, false, true});
        // No picture arrives: the request waits for the next one.
        s.presenter->request_screenshot();
        // Time for a wrong early capture to show up, as the picture already on the surface must
        // not satisfy the request.
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(s.has_message_prefix("ekran görüntüsü panoya alındı"));
        s.publish(colour_bars(320, 180, kBars, PixelLayout::I420, 2));
        // The size is that of the picture as drawn: 320×180 scaled to 640×360, neither the source
        // size nor the 640×400 surface.
        ASSERT_TRUE(PresenterScene::wait_until(
            [&] { return s.log.has_message("ekran görüntüsü panoya alındı (640x360)"); }, 15000));

        int status = 0;
        // X stores no clipboard contents itself; xclip, a separate process, receives these bytes
        // from whoever owns the selection.
        const std::string bmp =
            run_tool({"xclip", "-selection", "clipboard", "-t", "image/bmp", "-o"}, &status);
        ASSERT_EQ(status, 0);
        ASSERT_GE(bmp.size(), 54u);
        ASSERT_EQ(bmp.substr(0, 2), "BM");
        // Pixels start after the 14-byte file header and the 40-byte info header, hence 54. A
        // positive height means that the bottom row is stored first.
        const std::uint32_t offset = le32(bmp, 10);
        const std::uint32_t width = le32(bmp, 18);
        const std::uint32_t height = le32(bmp, 22);
        ASSERT_EQ(offset, 54u);
        ASSERT_EQ(width, 640u);
        ASSERT_EQ(height, 360u);
        // BMP rows are padded to a multiple of four bytes. Here 640 × 3 = 1920 needs no padding,
        // so the file is 54 + 1920 × 360 = 691254 bytes.
        const std::size_t stride = (width * 3 + 3) / 4 * 4;
        ASSERT_EQ(bmp.size(), 54 + stride * height);
        // Bottom-up rows of B G R.
        auto pixel = [&](std::uint32_t x, std::uint32_t y) {
            // The top row is stored last: pixel (80, 0) starts at 54 + 359 × 1920 + 240 = 689574.
            const std::size_t at = 54 + (height - 1 - y) * stride + x * 3;
            return Rgb{std::uint8_t(bmp[at + 2]), std::uint8_t(bmp[at + 1]), std::uint8_t(bmp[at])};
        };
        EXPECT_TRUE(near(pixel(80, 0), kRed));  // the top row is picture, not a bar
        EXPECT_TRUE(near(pixel(240, 180), kGreen));
        EXPECT_TRUE(near(pixel(400, 180), kBlue));
        EXPECT_TRUE(near(pixel(560, 359), kWhite));
        // The windowed overlay sits at (316, 12) on the surface, (316, -8) in the picture: its
        // lower rows would be white over green here.
        EXPECT_TRUE(near(pixel(318, 0), kGreen));
        s.presenter->overlay().set(std::nullopt);
    });
}

TEST_F(PresenterGuiTest, NoSurfaceWarningOnceWhileLiveWithoutPlacement) {
    PresenterScene scene;
    scene.run([](PresenterScene& s) {
        const std::string prefix = "yayın canlı ama çizilecek yüzey yok";
        // No surface is placed in this test. While marked as covered, the missing surface is
        // expected and must stay unreported, even for 3.5 s of live stream.
        s.presenter->set_surface_covered(true);
        s.set_live(true);
        std::this_thread::sleep_for(3500ms);
        EXPECT_FALSE(s.has_message_prefix(prefix));
        s.presenter->set_surface_covered(false);
        EXPECT_TRUE(PresenterScene::wait_until([&] { return s.has_message_prefix(prefix); }, 4500));
        // Leaves time for a repeated warning to arrive. The events are then counted, because the
        // prefix check cannot tell one message from several.
        std::this_thread::sleep_for(500ms);
        int n = 0;
        for (const auto& e : s.log.events())
            if (e.message.starts_with(prefix)) ++n;
        EXPECT_EQ(n, 1);
    });
}

TEST_F(PresenterGuiTest, RetiringJoinsTheTickerClosesTheSurfaceAndLaterStepsDrawNothing) {
    PresenterScene scene;
    scene.run([](PresenterScene& s) {
        ASSERT_TRUE(embedded_bars(s));
        // Taken before the retire, after which the surface reports no placement; the window id is
        // still needed to see that it was unmapped.
        const auto placement = s.presenter->surface().placement();
        ASSERT_TRUE(placement);
        ASSERT_TRUE(inspect_window(placement->window).mapped);
        EXPECT_TRUE(s.presenter->ticking());
        EXPECT_EQ(threads_named("pelsar-presenter"), 1);

        // The checks that follow do not poll, so retire() must have joined the ticker thread and
        // closed the surface by the time it returns.
        s.on_main([&] { s.presenter->retire(); });
        EXPECT_FALSE(s.presenter->ticking());
        EXPECT_EQ(threads_named("pelsar-presenter"), 0);
        EXPECT_FALSE(s.presenter->app().has_value());
        EXPECT_EQ(s.presenter->surface().placement(), std::nullopt);
        EXPECT_FALSE(inspect_window(placement->window).mapped);

        // A picture and a step after the retire open nothing and draw nothing.
        const std::uint64_t presented = s.presented();
        s.publish(colour_bars(320, 180, {kGreen}, PixelLayout::I420, 2));
        s.on_main([&] { s.presenter->wake(); });
        EXPECT_EQ(s.presented(), presented);
        // The bars had red at this point, so green could come only from the picture published
        // after the retire.
        EXPECT_FALSE(near(rgb_of(grab_surface(s).at(80, 200)), kGreen));
    });
}

// A second presenter in the process gets a waker, a ticker and a latest-frame slot of its own;
// retiring it leaves the first one presenting.
TEST_F(PresenterGuiTest, ASecondPresenterTicksOnItsOwnAndRetiresAlone) {
    PresenterScene scene;
    scene.run([](PresenterScene& s) {
        ASSERT_TRUE(embedded_bars(s));
        // Started with callbacks that do nothing and given no surface: it is here to tick beside
        // the first presenter, not to draw.
        auto second = std::make_shared<stream::PresenterService>();
        s.on_main([&] {
            second->start(s.app(),
                          stream::PresenterStart{std::make_shared<stream::ConnectionSlot>(),
                                                 [](const std::string&) {}, [](bool) {},
                                                 std::make_shared<stream::MetricsCollector>(),
                                                 nullptr, nullptr, nullptr});
        });
        EXPECT_TRUE(second->ticking());
        // Both tickers carry the same thread name, so the count is what shows that the second has
        // a thread of its own.
        EXPECT_EQ(threads_named("pelsar-presenter"), 2);
        const stream::FrameOutlet first_outlet = s.presenter->frame_outlet();
        const stream::FrameOutlet second_outlet = second->frame_outlet();
        // Checked first, because a null waker would also differ from the first presenter's. The
        // slot must differ too, or the two presenters would share one latest frame.
        ASSERT_TRUE(second_outlet.waker);
        EXPECT_NE(second_outlet.waker, first_outlet.waker);
        EXPECT_NE(second_outlet.slot, first_outlet.slot);
        EXPECT_NE(second_outlet.size, first_outlet.size);

        s.on_main([&] { second->retire(); });
        EXPECT_FALSE(second->ticking());
        EXPECT_TRUE(s.presenter->ticking());
        EXPECT_EQ(threads_named("pelsar-presenter"), 1);
        // Read before publishing: the picture could otherwise be presented before the count is
        // taken, and the wait for a rise would time out.
        const std::uint64_t presented = s.presented();
        s.publish(colour_bars(320, 180, {kGreen}, PixelLayout::I420, 2));
        EXPECT_TRUE(PresenterScene::wait_until([&] { return s.presented() > presented; }));
        EXPECT_TRUE(shows(s, 80, 200, kGreen));
    });
}
