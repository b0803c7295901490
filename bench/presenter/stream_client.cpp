/*
 * Runs one streaming session across two threads and turns its outcome into the exit code. The
 * calling thread runs the shell's loop; once the shell is ready, a task on the main thread places
 * the surface and spawns a driver thread. The driver builds engine, decoder and connection, puts
 * the connection in the slot shared with the presenter, and runs the caller's streaming part. The
 * task that part returns is posted back to the main thread, where its result ends the loop.
 */
#include "stream_client.h"

#include <thread>

#include "presenter/presenter.h"
#include "stream/tessaline_engine.h"

namespace pelsar::bench {
namespace {

tessaline::StreamConfiguration stream_1080(int fps) {
    tessaline::StreamConfiguration config;
    config.width = 1920;
    config.height = 1080;
    config.fps = fps;
    config.bitrate_kbps = 20000;
    config.packet_size = 1392;
    config.supported_video_formats = 0x1;
    // In hundredths of a hertz: 60 fps gives 6000.
    config.refresh_rate_x100 = fps * 100;
    return config;
}

}  // namespace

int run_stream_client(const StreamClientSetUp& setup, const Streaming& streaming) {
    // Declared first so that it is destroyed last: the child gets its SIGTERM after the presenter
    // and slot references here are gone, and on each early return too.
    HostProcess host;
    if (!host.start(setup.fake_host, setup.bind, setup.fps)) {
        std::fprintf(stderr, "fake host did not start\n");
        return 1;
    }
    auto built = surface_shell();
    if (!built) return 1;
    shell::App app = *built;
    auto slot = std::make_shared<stream::ConnectionSlot>();
    auto presenter = std::make_shared<stream::PresenterService>();
    presenter->start(app, stream::PresenterStart{slot, {}, {}, setup.metrics});

    // Written only by tasks posted to the main thread, so it needs no lock.
    int code = 0;
    std::thread driver;
    app.run([&](shell::App& a, const shell::RunEvent& e) {
        if (e.kind == shell::RunEvent::Kind::Exit) presenter->retire();
        if (e.kind != shell::RunEvent::Kind::Ready) return;
        (void)a.post_to_main_thread([&, a]() mutable {
            // On failure no driver is started, which is why the join at the end checks joinable().
            if (auto placed = presenter->surface().place(a, setup.rect, true); !placed) {
                std::fprintf(stderr, "surface: %s\n", placed.error().c_str());
                code = 1;
                a.exit(1);
                return;
            }
            // The connection start blocks for its set-up, so it runs off the main thread, where
            // the presenter's steps must go on.
            driver = std::thread([&, a]() mutable {
                // `next` and `a` are copied because the posted task can outlive the driver's
                // locals.
                auto finish = [&](std::function<int()> next) {
                    (void)a.post_to_main_thread([&code, a, next]() mutable {
                        code = next();
                        a.exit(code);
                    });
                };
                auto fail = [] { return 1; };
                auto engine = stream::tessaline_engine();
                if (!engine) {
                    std::fprintf(stderr, "engine: %s\n", engine.error().debug().c_str());
                    return finish(fail);
                }
                auto decoder = stream::new_video_decoder(setup.metrics, setup.backend,
                                                         setup.rect.width * setup.rect.height,
                                                         presenter->frame_outlet());
                if (!decoder) {
                    std::fprintf(stderr, "decoder: %s\n", decoder.error().c_str());
                    return finish(fail);
                }
                // Slices and name are read before the decoder is moved into the sink below.
                const int slices = static_cast<int>((*decoder)->slices().value_or(1));
                std::printf("decoder: %s\n", (*decoder)->decoder_name().c_str());
                std::unique_ptr<tessaline::VideoDecoder> sink =
                    setup.wrap ? setup.wrap(std::move(*decoder)) : std::move(*decoder);
                auto callbacks = std::make_shared<QuietCallbacks>();
                auto connection = (*engine)->start_connection(
                    stream::ConnectionStart{host.server(), stream_1080(setup.fps), callbacks,
                                            callbacks, std::move(sink), nullptr});
                if (!connection) {
                    std::fprintf(stderr, "connection: %s\n", connection.error().debug().c_str());
                    return finish(fail);
                }
                // Stored before streaming begins, since the streaming part takes the connection
                // from the slot to stop it.
                slot->store(std::move(*connection));
                finish(streaming(LiveStream{a, *presenter, *slot, *callbacks, slices}));
            });
        });
    });
    // Destroying a joinable std::thread would terminate the process, and the driver uses locals of
    // this function by reference.
    if (driver.joinable()) driver.join();
    return code;
}

}  // namespace pelsar::bench
