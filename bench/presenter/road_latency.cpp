// The client's share of the latency on the whole road at 1080p60. The fake host runs in a process
// of its own and sends its test card over loopback; this process takes it through the program's
// engine, the software FFmpeg sink and the presenter into a 1280×720 embedded surface, and
// follows every shown frame from the datagram that completed it at the client's socket to its
// present. The access units the client received go to a file; after the stream the same units
// go, at the stream's pace, through a bare libavcodec loop with the decoder's options and a bare
// SDL2 upload and draw of the same size in a window of their own. Prints p50/p95 of each stage,
// the ratio of the client's road to the bare sum and the client's peak RSS over the stream (read
// before the bare loops run). Runs under an X server (road_latency_vs_bare.sh starts its own).
// Usage: presenter_road_latency FAKE_HOST_PROGRAM [SECONDS] [BIND_ADDRESS]
#include <SDL2/SDL.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bare_h264.h"
#include "media/metrics.h"
#include "media/video.h"
#include "presenter/presenter.h"
#include "stream_client.h"

using namespace pelsar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr stream::SurfaceRect kRect{0, 0, 1280, 720};
constexpr int kFps = 60;
constexpr auto kWarmUp = 2s;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One access unit in the record: its length, whether it is a key frame, whether it arrived
// inside the measured window; then its bytes.
struct UnitHeader {
    std::uint32_t length;
    std::uint8_t idr;
    std::uint8_t measured;
};

// The program's decoder with every unit it was given appended to a file after the decoder is
// done with it, so the record adds nothing to the unit's own way to the screen.
class RecordingDecoder final : public tessaline::VideoDecoder {
  public:
    RecordingDecoder(std::unique_ptr<tessaline::VideoDecoder> inner, FILE* out,
                     const std::atomic<bool>& measuring)
        : inner_(std::move(inner)), out_(out), measuring_(measuring) {}

    std::int32_t setup(const tessaline::VideoSetup& setup) override { return inner_->setup(setup); }
    void start() override { inner_->start(); }
    void stop() override { inner_->stop(); }
    std::uint32_t supported_formats() override { return inner_->supported_formats(); }
    std::optional<tessaline::DecoderCapabilities> capabilities() override {
        return inner_->capabilities();
    }
    std::int32_t submit_decode_unit(const tessaline::DecodeUnit& unit) override {
        const bool measured = measuring_.load();
        const std::int32_t rc = inner_->submit_decode_unit(unit);
        std::size_t length = 0;
        for (std::size_t i = 0; i < unit.buffers.size(); ++i) length += unit.buffers[i].data.size();
        const UnitHeader header{
            static_cast<std::uint32_t>(length),
            unit.frame_type == tessaline::FrameType::Idr ? std::uint8_t{1} : std::uint8_t{0},
            measured ? std::uint8_t{1} : std::uint8_t{0}};
        std::fwrite(&header, sizeof header, 1, out_);
        for (std::size_t i = 0; i < unit.buffers.size(); ++i)
            std::fwrite(unit.buffers[i].data.data(), 1, unit.buffers[i].data.size(), out_);
        return rc;
    }

  private:
    std::unique_ptr<tessaline::VideoDecoder> inner_;
    FILE* out_;
    const std::atomic<bool>& measuring_;
};

struct ClientFigures {
    std::vector<double> to_decoder, decode, to_present, to_draw, draw, total;
};

ClientFigures client_figures(const std::vector<stream::FrameRoad>& roads) {
    ClientFigures f;
    for (const auto& r : roads) {
        f.to_decoder.push_back(ms(r.submitted - r.completed));
        f.decode.push_back(ms(r.decoded - r.submitted));
        f.to_present.push_back(ms(r.presented - r.decoded));
        if (r.draw_began) {
            f.to_draw.push_back(ms(*r.draw_began - r.decoded));
            f.draw.push_back(ms(r.presented - *r.draw_began));
        }
        f.total.push_back(ms(r.presented - r.completed));
    }
    return f;
}

struct BareFigures {
    std::vector<double> decode, draw, total;
    std::string renderer;
    int errors = 0;
};

// The recorded units, one every 1/60 s as they came: decoded by libavcodec with the program's
// options, each picture uploaded with SDL_UpdateYUVTexture, drawn and presented.
BareFigures bare_road(FILE* in, int slices) {
    BareFigures out;
    AVCodecContext* c = bench::open_bare_h264(slices);
    if (!c) {
        out.errors = 1;
        return out;
    }
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    SDL_Window* w = SDL_CreateWindow("bare", kRect.x, kRect.y, kRect.width, kRect.height,
                                     SDL_WINDOW_BORDERLESS);
    SDL_Renderer* r = w ? SDL_CreateRenderer(w, -1, 0) : nullptr;
    SDL_RendererInfo info{};
    if (r && SDL_GetRendererInfo(r, &info) == 0 && info.name) out.renderer = info.name;
    SDL_Texture* t = nullptr;
    std::vector<std::uint8_t> bytes;
    auto next = Clock::now();
    UnitHeader header{};
    while (r && std::fread(&header, sizeof header, 1, in) == 1) {
        bytes.resize(header.length);
        if (std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size()) break;
        std::this_thread::sleep_until(next);
        next += std::chrono::nanoseconds(1'000'000'000 / kFps);
        const auto start = Clock::now();
        if (av_new_packet(p, static_cast<int>(bytes.size())) < 0) break;
        std::copy(bytes.begin(), bytes.end(), p->data);
        if (header.idr) p->flags |= AV_PKT_FLAG_KEY;
        if (avcodec_send_packet(c, p) < 0) ++out.errors;
        av_packet_unref(p);
        while (avcodec_receive_frame(c, f) == 0) {
            const auto decoded = Clock::now();
            if (t == nullptr)
                t = SDL_CreateTexture(r, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING,
                                      f->width, f->height);
            SDL_UpdateYUVTexture(t, nullptr, f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                                 f->data[2], f->linesize[2]);
            SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
            SDL_RenderClear(r);
            const SDL_Rect dst{0, 0, kRect.width, kRect.height};
            SDL_RenderCopy(r, t, nullptr, &dst);
            SDL_RenderPresent(r);
            const auto shown = Clock::now();
            SDL_PumpEvents();
            av_frame_unref(f);
            if (!header.measured) continue;
            out.decode.push_back(ms(decoded - start));
            out.draw.push_back(ms(shown - decoded));
            out.total.push_back(ms(shown - start));
        }
    }
    if (t) SDL_DestroyTexture(t);
    if (r) SDL_DestroyRenderer(r);
    if (w) SDL_DestroyWindow(w);
    av_frame_free(&f);
    av_packet_free(&p);
    avcodec_free_context(&c);
    return out;
}

void row(const char* name, const stream::StageStats& s) {
    std::printf("| %s | %llu | %.3f | %.3f |\n", name, static_cast<unsigned long long>(s.n), s.p50,
                s.p95);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FAKE_HOST_PROGRAM [SECONDS] [BIND_ADDRESS]\n", argv[0]);
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    FILE* record = std::tmpfile();
    if (!record) {
        std::fprintf(stderr, "no file for the access units\n");
        return 1;
    }
    auto metrics = std::make_shared<stream::MetricsCollector>();
    std::atomic<bool> measuring{false};
    std::mutex roads_mutex;
    std::vector<stream::FrameRoad> roads;
    roads.reserve(static_cast<std::size_t>(seconds + 10) * kFps);
    metrics->set_frame_road_observer([&](const stream::FrameRoad& road) {
        if (!measuring.load()) return;
        std::lock_guard lock(roads_mutex);
        roads.push_back(road);
    });

    bench::StreamClientSetUp setup;
    setup.fake_host = argv[1];
    setup.bind = argc > 3 ? argv[3] : "127.0.62.1";
    setup.fps = kFps;
    setup.rect = kRect;
    setup.backend = stream::VideoBackendChoice::Software;
    setup.metrics = metrics;
    setup.wrap = [&](std::unique_ptr<stream::FfmpegVideoDecoder> decoder) {
        return std::make_unique<RecordingDecoder>(std::move(decoder), record, measuring);
    };
    const int code = bench::run_stream_client(setup, [&](const bench::LiveStream& live) {
        std::this_thread::sleep_for(kWarmUp);
        const std::uint64_t presented_before = live.presenter.presented_frame_count();
        const std::uint64_t decoded_before = metrics->decoded();
        const std::string load_before = bench::load_average();
        measuring.store(true);
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(seconds) && !live.callbacks.terminated)
            std::this_thread::sleep_for(100ms);
        measuring.store(false);
        const std::uint64_t presented = live.presenter.presented_frame_count() - presented_before;
        const std::uint64_t decoded = metrics->decoded() - decoded_before;
        const auto summary = metrics->metrics_snapshot();
        if (auto running = live.slot.take()) running->stop();
        const long peak_kb = bench::peak_rss_kb();
        if (live.callbacks.terminated || presented == 0)
            return std::function<int()>([] { return 1; });

        ClientFigures client;
        {
            std::lock_guard lock(roads_mutex);
            client = client_figures(roads);
        }
        const auto total = stream::stage_stats(client.total);
        std::printf(
            "stream of %d s after %lld s of warm-up: %llu pictures decoded, %llu "
            "presented, %zu followed to the screen\n",
            seconds, static_cast<long long>(kWarmUp.count()),
            static_cast<unsigned long long>(decoded), static_cast<unsigned long long>(presented),
            client.total.size());
        std::printf("load average at the stream's start: %s, at its end: %s\n", load_before.c_str(),
                    bench::load_average().c_str());
        std::printf("\n| client stage, ms | frames | p50 | p95 |\n|---|---|---|---|\n");
        row("first datagram to frame completed (before the start point)",
            summary.stages_ms.receive);
        row("frame completed to decoder submit", stream::stage_stats(client.to_decoder));
        row("decode", stream::stage_stats(client.decode));
        row("decoded to presented", stream::stage_stats(client.to_present));
        row("- of it: decoded to the presenter's draw", stream::stage_stats(client.to_draw));
        row("- of it: upload, draw and present", stream::stage_stats(client.draw));
        row("**client road: completed to presented**", total);
        std::printf("\npeak RSS of the client over the stream: %.1f MB\n", peak_kb / 1024.0);
        std::fflush(stdout);

        // The bare loops draw on the main thread, as the presenter does.
        const int slices = live.slices;
        return std::function<int()>([record, slices, total] {
            std::rewind(record);
            const std::string bare_load_before = bench::load_average();
            const BareFigures bare = bare_road(record, slices);
            std::printf("\nload average at the bare loops' start: %s, at their end: %s\n",
                        bare_load_before.c_str(), bench::load_average().c_str());
            const auto decode = stream::stage_stats(bare.decode);
            const auto draw = stream::stage_stats(bare.draw);
            std::printf("bare loops (%d slice threads, %s renderer, %d decode errors)\n", slices,
                        bare.renderer.c_str(), bare.errors);
            std::printf("\n| bare stage, ms | frames | p50 | p95 |\n|---|---|---|---|\n");
            row("libavcodec decode", decode);
            row("SDL2 upload, draw and present", draw);
            row("per-frame sum", stream::stage_stats(bare.total));
            const double base50 = decode.p50 + draw.p50, base95 = decode.p95 + draw.p95;
            std::printf("| **bare sum of stage p50 / p95** | | %.3f | %.3f |\n", base50, base95);
            if (decode.n == 0 || base50 <= 0 || base95 <= 0) {
                std::fprintf(stderr, "the bare loops decoded nothing\n");
                return 1;
            }
            std::printf("\nclient road / bare: p50 %.3f, p95 %.3f (goal <= 1.2)\n",
                        total.p50 / base50, total.p95 / base95);
            std::fflush(stdout);
            return 0;
        });
    });
    std::fclose(record);
    return code;
}
