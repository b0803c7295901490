// A new 1080p NV12 picture per presenter step into the embedded surface, against a bare SDL2
// loop drawing the same pictures with the same renderer into a window of the same size. Runs
// under an X server (present_vs_sdl.sh starts its own). Prints per-picture milliseconds of each
// and the line "present / bare SDL2: R".
#include <SDL2/SDL.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "connection/connection_slot.h"
#include "idle_connection.h"
#include "media/decoded_frame.h"
#include "presenter/presenter.h"
#include "presenter/surface_window.h"
#include "stream_client.h"

using namespace pelsar;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr stream::SurfaceRect kRect{0, 0, 1280, 720};

// An NV12 picture whose luma is `shade` (the pictures differ so every upload is real work).
std::shared_ptr<const stream::DecodedFrame> picture(int shade, std::int64_t id) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_NV12;
    f->width = kWidth;
    f->height = kHeight;
    if (av_frame_get_buffer(f, 0) < 0) std::abort();
    std::memset(f->data[0], shade, static_cast<std::size_t>(f->linesize[0]) * kHeight);
    std::memset(f->data[1], 128, static_cast<std::size_t>(f->linesize[1]) * (kHeight / 2));
    return std::make_shared<stream::DecodedFrame>(f, id, stream::PixelLayout::Nv12);
}

double ms_per(Clock::duration d, int n) {
    return std::chrono::duration<double, std::milli>(d).count() / n;
}

// The bare loop: the same renderer kind and size, the same pictures, nothing else.
double bare_sdl(const std::shared_ptr<const stream::DecodedFrame> pics[2], int frames,
                const char* renderer_name) {
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, renderer_name);
    SDL_Window* w =
        SDL_CreateWindow("bare", 0, 0, kRect.width, kRect.height, SDL_WINDOW_BORDERLESS);
    SDL_Renderer* r = SDL_CreateRenderer(w, -1, 0);
    SDL_Texture* t =
        SDL_CreateTexture(r, SDL_PIXELFORMAT_NV12, SDL_TEXTUREACCESS_STREAMING, kWidth, kHeight);
    auto draw = [&](int i) {
        const auto& p = *pics[i % 2];
        const auto y = p.plane(0), uv = p.plane(1);
        SDL_UpdateNVTexture(t, nullptr, y->data, y->stride, uv->data, uv->stride);
        SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
        SDL_RenderClear(r);
        const SDL_Rect dst{0, 0, kRect.width, kRect.height};
        SDL_RenderCopy(r, t, nullptr, &dst);
        SDL_RenderPresent(r);
        SDL_PumpEvents();
    };
    for (int i = 0; i < 30; ++i) draw(i);
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) draw(i);
    const double ms = ms_per(Clock::now() - start, frames);
    SDL_DestroyTexture(t);
    SDL_DestroyRenderer(r);
    SDL_DestroyWindow(w);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    auto built = bench::surface_shell();
    if (!built) return 1;
    shell::App app = *built;
    auto slot = std::make_shared<stream::ConnectionSlot>();
    slot->store(std::make_unique<bench::IdleConnection>());
    auto presenter = std::make_shared<stream::PresenterService>();
    presenter->start(app, stream::PresenterStart{slot, {}, {}, nullptr});
    const std::shared_ptr<const stream::DecodedFrame> pics[2] = {picture(60, 1), picture(200, 2)};
    int code = 0;
    app.run([&](shell::App& a, const shell::RunEvent& e) {
        if (e.kind == shell::RunEvent::Kind::Exit) presenter->retire();
        if (e.kind != shell::RunEvent::Kind::Ready) return;
        // Measured on the main thread, where the steps run.
        (void)a.post_to_main_thread([&, a]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (auto placed = presenter->surface().place(a, kRect, true); !placed) {
                std::fprintf(stderr, "surface: %s\n", placed.error().c_str());
                code = 1;
                a.exit(1);
                return;
            }
            auto step = [&](int i) {
                presenter->latest_frames().publish(pics[i % 2]);
                presenter->wake();
            };
            for (int i = 0; i < 30; ++i) step(i);
            const std::uint64_t presented_before = presenter->presented_frame_count();
            // Rounds alternate the two loops, so load from the shared machine falls on both.
            double present_ms = 0, bare_ms = 0;
            for (int round = 0; round < rounds; ++round) {
                const auto start = Clock::now();
                for (int i = 0; i < frames; ++i) step(i);
                const double p = ms_per(Clock::now() - start, frames);
                const double b = bare_sdl(pics, frames, "opengl");
                std::printf("round %d: present %.3f ms/picture, bare SDL2 %.3f ms/picture\n",
                            round + 1, p, b);
                present_ms += p / rounds;
                bare_ms += b / rounds;
            }
            const std::uint64_t presented = presenter->presented_frame_count() - presented_before;
            std::printf("presented %llu of %d pictures\n",
                        static_cast<unsigned long long>(presented), frames * rounds);
            std::printf(
                "present %.3f ms, bare SDL2 %.3f ms (1920x1080 NV12 into 1280x720, opengl)\n",
                present_ms, bare_ms);
            std::printf("present / bare SDL2: %.3f\n", present_ms / bare_ms);
            a.exit(0);
        });
    });
    return code;
}
