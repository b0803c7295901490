// The fake host's 1080p60 test card through the engine, the FFmpeg video sink and the presenter
// into the embedded surface, read back from the X server.
#include <gtest/gtest.h>

#include "core/connection.h"
#include "fake_host.h"
#include "media/metrics.h"
#include "media/video.h"
#include "media/video_clips.h"
#include "presenter/surface_window.h"
#include "presenter_harness.h"
#include "tessaline-common/engine_doubles.h"
#include "tessaline-common/fake_host_server.h"

using namespace pelsar;
using namespace pelsar::testing;
using namespace std::chrono_literals;

// Runs the whole path once: the fake host sends, the decoder fills the presenter's outlet, and the
// pixels are read back from the screen. An ASSERT inside the lambda returns from the lambda alone,
// so the last statement of the test still follows a failed setup.
TEST_F(PresenterGuiTest, FakeHostTestCardThroughEngineDecoderAndPresenter) {
    PresenterScene scene;
    scene.run(
        [](PresenterScene& s) {
            constexpr stream::SurfaceRect kRect{100, 50, 640, 400};
            auto placed =
                s.on_main([&] { return s.presenter->surface().place(s.app(), kRect, true); });
            ASSERT_TRUE(placed) << placed.error();

            fakehost::FakeHostConfig hc;
            for (int i = 0; i < 16; ++i) hc.input_key[i] = static_cast<std::uint8_t>(0x21 + i);
            hc.video.enabled = true;
            hc.video.test_card = true;
            hc.video.frames = 0;
            hc.video.send_fps = 60;
            auto started = fakehost::FakeHost::start(hc);
            ASSERT_TRUE(started) << started.error();
            auto host = std::move(*started);
            // The decoder comes before the connection, which takes ownership of it. Its pictures
            // go straight to the presenter's outlet, and its 1920 * 1080 must agree with the size
            // set in the config below.
            auto made = stream::new_video_decoder(s.metrics, stream::VideoBackendChoice::Auto,
                                                  1920 * 1080, s.presenter->frame_outlet());
            ASSERT_TRUE(made) << made.error();
            tessaline::StreamConfiguration config = stream::testing::session_config(0x1);
            config.width = 1920;
            config.height = 1080;
            config.bitrate_kbps = 20000;
            auto journal = std::make_shared<Journal>();
            auto callbacks = std::make_shared<RecordingCallbacks>(journal);
            auto connection = tessaline::start_stream_connection(
                tessaline::get_stream_instance(),
                tessaline::fixtures::server_information_of(
                    *host, {7, 1, 431, -1, tessaline::ServerType::Sunshine}, 0x101),
                config, callbacks, callbacks, std::move(*made),
                std::make_unique<RecordingRenderer>(journal));
            ASSERT_TRUE(connection) << connection.error().debug();
            s.set_live(true);

            // 1920×1080 on 640×400: the card is 640×360 from y = 20, four fields of 160.
            const Rgb fields[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
            // The grab uses screen coordinates, so the window's origin is added to the surface's
            // own offset.
            const auto [wx, wy] = s.window_origin();
            const bool drawn = PresenterScene::wait_until(
                [&, wx = wx, wy = wy] {
                    auto shot = s.grab(wx + kRect.x, wy + kRect.y, kRect.width, kRect.height);
                    // The samples lie at x = 80, 240, 400 and 560, the middle of each field, and
                    // at half the surface's height. The tolerance of 40 leaves room for lossy
                    // video and colour conversion; a miss only means another try.
                    for (int i = 0; i < 4; ++i)
                        if (!near(rgb_of(shot.at(80 + 160 * i, 200)), fields[i], 40)) return false;
                    // y = 10 falls in the 20-pixel bar above the card, which must stay black.
                    return near(rgb_of(shot.at(320, 10)), Rgb{0, 0, 0});
                },
                30000);
            // The three counters show at which stage the pictures stopped.
            EXPECT_TRUE(drawn) << host->video().frames_sent() << " sent, " << s.metrics->decoded()
                               << " decoded, " << s.presented() << " presented";
            // And it goes on: more pictures keep being presented.
            const std::uint64_t presented = s.presented();
            EXPECT_TRUE(
                PresenterScene::wait_until([&] { return s.presented() > presented + 10; }, 30000))
                << s.presented() - presented << " more presented";
            // Teardown mirrors the start: live goes off first, then the connection stops. The host
            // was declared earlier, so it outlives the connection.
            s.set_live(false);
            connection->stop();
        },
        90);
    // By now the lambda's locals, the connection among them, are gone.
    tessaline::core::retire_termination_thread();
}
