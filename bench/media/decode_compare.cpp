// Our video decode stage against a bare libavcodec loop with the same options, on the same
// 1080p60 x264 clip with four slices, in the same run: CPU time of the process per frame (slice
// threads included), rounds alternating between the two.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "bare_h264.h"
#include "media/decoded_frame.h"
#include "media/metrics.h"
#include "media/video.h"

namespace {

// Encodes a synthetic clip in memory once, then times two ways of decoding it and prints the
// median, the 95th percentile and the ratio of the medians. Each unit holds one encoded packet and
// its key-frame flag, and both loops read the same units. Every round opens a fresh decoder, so no
// decoder state carries over, and yields one sample per unit. Samples are pooled across rounds
// before the percentiles are taken.
struct Unit {
    std::vector<std::uint8_t> bytes;
    bool idr;
};

// The process clock adds up the time of all threads, so parallel slices count in full: 2 s and
// 500,000,000 ns give 2500 ms.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

std::vector<Unit> encode(int frames) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return {};
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = 1920;
    c->height = 1080;
    c->time_base = {1, 60};
    c->framerate = {60, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->gop_size = 100000;
    c->max_b_frames = 0;
    // Without B-frames, coding order equals display order, so a low-delay decoder need not hold
    // pictures back for reordering.
    c->bit_rate = 20'000'000;
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "x264-params", "slices=4", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) return {};
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    std::vector<Unit> out;
    // Takes packets until the encoder wants more input or is finished. The bytes are copied out
    // because the unref gives up the packet's data.
    auto drain = [&] {
        while (avcodec_receive_packet(c, p) == 0) {
            out.push_back({{p->data, p->data + p->size}, (p->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(p);
        }
    };
    unsigned noise = 1;
    for (int i = 0; i < frames; ++i) {
        // The encoder may still hold a reference to the buffer sent last time, so it must not be
        // overwritten in place.
        av_frame_make_writable(f);
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane ? 960 : 1920, h = plane ? 540 : 1080;
            for (int y = 0; y < h; ++y) {
                std::uint8_t* row =
                    f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane];
                for (int x = 0; x < w; ++x) {
                    noise = noise * 1103515245u + 12345u;
                    // A gradient that moves with i, plus noise of 0 to 15, wrapped modulo 256. The
                    // fixed seed makes the clip repeatable: the first luma sample is 0 + 0 + 0 + 6
                    // = 6.
                    row[x] = static_cast<std::uint8_t>(x + 2 * y + 5 * i + ((noise >> 16) & 15));
                }
            }
        }
        f->pts = i;
        avcodec_send_frame(c, f);
        drain();
    }
    // A null frame starts the flush, and the drain after it collects whatever the encoder still
    // held.
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

// The decoder's own options, without the sink around it.
std::vector<double> bare_round(const std::vector<Unit>& units) {
    AVCodecContext* c = pelsar::bench::open_bare_h264(4);
    if (!c) {
        std::fprintf(stderr, "no H.264 decoder\n");
        std::exit(1);
    }
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    std::vector<double> per_frame;
    for (const auto& u : units) {
        const double start = cpu_ms();
        // The copy is inside the timed span. It is needed because the decoder wants padding after
        // the data, which av_new_packet allocates and the unit's vector lacks.
        av_new_packet(p, static_cast<int>(u.bytes.size()));
        std::copy(u.bytes.begin(), u.bytes.end(), p->data);
        // Must follow av_new_packet, which resets the packet's flags.
        if (u.idr) p->flags |= AV_PKT_FLAG_KEY;
        avcodec_send_packet(c, p);
        av_packet_unref(p);
        while (avcodec_receive_frame(c, f) == 0) av_frame_unref(f);
        per_frame.push_back(cpu_ms() - start);
    }
    av_frame_free(&f);
    av_packet_free(&p);
    avcodec_free_context(&c);
    return per_frame;
}

std::vector<double> stage_round(const std::vector<Unit>& units) {
    auto metrics = std::make_shared<pelsar::stream::MetricsCollector>();
    auto decoder = pelsar::stream::new_video_decoder(
        metrics, pelsar::stream::VideoBackendChoice::Software, 1920 * 1080,
        {std::make_shared<pelsar::stream::LatestFrameSlot>(), nullptr, nullptr});
    if (!decoder || (*decoder)->setup({tessaline::VideoFormat::H264, 1920, 1080, 60}) != 0) {
        std::fprintf(stderr, "decoder set-up failed\n");
        std::exit(1);
    }
    std::vector<double> per_frame;
    std::int32_t number = 1;
    for (const auto& u : units) {
        tessaline::DecodeUnit unit;
        // The buffer is a span over the unit's own bytes, not a copy, so the units must outlive
        // the submit call. Building the unit stays outside the timed span.
        unit.buffers.push_back(
            {std::span<const std::uint8_t>(u.bytes), tessaline::BufferType::PicData});
        unit.frame_type = u.idr ? tessaline::FrameType::Idr : tessaline::FrameType::Predicted;
        unit.frame_number = number;
        // The increment comes after frame_number has been read: frame 1 gets 16,667 µs, frame 2
        // gets 33,334 µs.
        unit.presentation_time = std::chrono::microseconds(16667LL * number++);
        const double start = cpu_ms();
        (void)(*decoder)->submit_decode_unit(unit);
        per_frame.push_back(cpu_ms() - start);
    }
    (*decoder)->stop();
    return per_frame;
}

// Nearest-rank percentile, without interpolation: for ten values, q = 0.95 gives rank 10 and so
// v[9], and q = 0.5 gives v[4]. Sorting works on a by-value copy, so the caller's order stays.
double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const auto k =
        static_cast<std::size_t>(std::max(1.0, std::ceil(q * static_cast<double>(v.size()))));
    return v[std::min(k, v.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 6;
    av_log_set_level(AV_LOG_ERROR);
    const auto units = encode(frames);
    // Catches a failed encoder set-up, which returns an empty list, and any clip that is not
    // exactly one packet per frame.
    if (units.size() != static_cast<std::size_t>(frames)) {
        std::fprintf(stderr, "no libx264 clip\n");
        return 1;
    }
    std::vector<double> stage, bare;
    for (int r = 0; r < rounds; ++r) {
        // Even rounds run the stage first, odd rounds the bare loop. a is whichever ran first, and
        // s and l map the results back to their loop. The runs must not overlap, since the clock
        // covers the whole process.
        auto a = r % 2 ? bare_round(units) : stage_round(units);
        auto b = r % 2 ? stage_round(units) : bare_round(units);
        auto& s = r % 2 ? b : a;
        auto& l = r % 2 ? a : b;
        stage.insert(stage.end(), s.begin(), s.end());
        bare.insert(bare.end(), l.begin(), l.end());
    }
    std::printf("1920x1080 x264 (4 slices), %d frames x %d rounds, CPU ms per frame\n", frames,
                rounds);
    std::printf("| loop | p50 | p95 |\n|---|---|---|\n");
    std::printf("| decode stage | %.3f | %.3f |\n", percentile(stage, 0.5),
                percentile(stage, 0.95));
    std::printf("| bare libavcodec | %.3f | %.3f |\n", percentile(bare, 0.5),
                percentile(bare, 0.95));
    std::printf("decode stage / bare libavcodec: %.3f\n",
                percentile(stage, 0.5) / percentile(bare, 0.5));
    return 0;
}
