/*
 * Draws a moving test picture, encodes it into access units, and gives the checksums that the
 * decoder tests compare pictures by. Encoded units go two ways: through decode_unit into the
 * decoder under test, and through reference_decode into a plain libavcodec decoder. Both ends
 * reduce their pictures with picture_checksum, so equal lists mean equal pictures in equal order.
 * Nothing is shared between calls except libav's global log level, which encode_clip sets.
 */
#include "media/video_clips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace pelsar::stream::testing {

// A missing encoder or a failed open is recorded as a test failure and gives an empty clip, so
// callers check the size before indexing.
std::vector<ClipUnit> encode_clip(const ClipSpec& spec) {
    std::vector<ClipUnit> out;
    av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics
    const AVCodec* codec = avcodec_find_encoder_by_name(spec.hevc ? "libx265" : "libx264");
    if (!codec) {
        ADD_FAILURE() << "no libx264/libx265 encoder in this FFmpeg";
        return out;
    }
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = spec.width;
    c->height = spec.height;
    c->time_base = {1, 60};
    c->framerate = {60, 1};
    c->pix_fmt = spec.ten_bit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    // Far longer than the clips, so key frames come from idr_frames and not from a periodic
    // interval.
    c->gop_size = 100000;
    c->max_b_frames = 0;
    c->bit_rate = 2'000'000;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "forced-idr", "1", 0);
    if (spec.hevc) {
        // Repeated headers put the parameter sets in the stream itself; reference_decode opens its
        // decoder without extradata and depends on them.
        av_opt_set(c->priv_data, "x265-params", "log-level=error:repeat-headers=1", 0);
    } else {
        const std::string params = "slices=" + std::to_string(spec.slices) + ":repeat-headers=1";
        av_opt_set(c->priv_data, "x264-params", params.c_str(), 0);
    }
    if (avcodec_open2(c, codec, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << codec->name;
        avcodec_free_context(&c);
        return out;
    }
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    // Takes packets until the encoder wants more input or is at its end; both come back as a
    // nonzero result.
    auto drain = [&] {
        while (avcodec_receive_packet(c, p) == 0) {
            out.push_back({std::vector<std::uint8_t>(p->data, p->data + p->size),
                           (p->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(p);
        }
    };
    for (int i = 0; i < spec.frames; ++i) {
        // The encoder may still hold a reference to the last picture's buffer, so drawing needs
        // one of its own.
        av_frame_make_writable(f);
        const int bytes = spec.ten_bit ? 2 : 1;
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane ? spec.width / 2 : spec.width;
            const int h = plane ? spec.height / 2 : spec.height;
            for (int y = 0; y < h; ++y) {
                std::uint8_t* row =
                    f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane];
                // x counts bytes, not samples. At ten bits the odd byte is the high half of a
                // little-endian sample and stays 1, giving values 256 to 511; the low byte wraps
                // at 256, so a sum of 500 is stored as 244.
                for (int x = 0; x < w * bytes; ++x)
                    row[x] =
                        spec.ten_bit && x % 2
                            ? 1
                            : static_cast<std::uint8_t>(x / bytes + y * 2 + i * 3 + plane * 40);
            }
        }
        f->pts = i;
        f->pict_type = spec.idr_frames.count(i) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        avcodec_send_frame(c, f);
        drain();
    }
    // A null frame starts the flush, and the last drain collects what the encoder still held.
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

std::uint64_t picture_checksum(const std::uint8_t* const data[], const int linesize[], int width,
                               int height, bool nv12) {
    std::uint64_t h = 1469598103934665603ull;
    // Eight bytes a step: the tests read every picture on the decode thread, in time for the
    // next one even in a sanitized build.
    auto mix = [&](const std::uint8_t* plane, int stride, int w, int rows) {
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* row = plane + static_cast<std::ptrdiff_t>(y) * stride;
            for (int x = 0; x < w; x += 8) {
                std::uint64_t word = 0;
                // The last step of a row copies just what is left, the rest of the word staying
                // zero: a width of 100 takes 13 steps, the last of 4 bytes. Stride padding never
                // enters the sum.
                std::memcpy(&word, row + x, static_cast<std::size_t>(std::min(8, w - x)));
                h = (h ^ word) * 1099511628211ull;
            }
        }
    };
    // Odd sizes round up, so 5 luma columns have 3 chroma columns. NV12 interleaves both chroma
    // planes in one of twice that width, hence its sums are not comparable with planar ones.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    mix(data[0], linesize[0], width, height);
    if (nv12) {
        mix(data[1], linesize[1], cw * 2, ch);
    } else {
        mix(data[1], linesize[1], cw, ch);
        mix(data[2], linesize[2], cw, ch);
    }
    return h;
}

std::uint64_t frame_checksum(const DecodedFrame& frame) {
    const std::uint8_t* planes[3] = {};
    int strides[3] = {};
    for (std::size_t p = 0; p < 3; ++p) {
        if (auto plane = frame.plane(p)) {
            planes[p] = plane->data;
            strides[p] = plane->stride;
        }
    }
    const auto size = frame.dimensions();
    return picture_checksum(planes, strides, static_cast<int>(size.width),
                            static_cast<int>(size.height),
                            frame.pixel_layout() == PixelLayout::Nv12);
}

tessaline::StreamConfiguration session_config(std::uint32_t formats) {
    tessaline::StreamConfiguration config;
    config.width = 1280;
    config.height = 720;
    config.fps = 60;
    config.bitrate_kbps = 10000;
    config.packet_size = 1392;
    config.supported_video_formats = formats;
    config.refresh_rate_x100 = 6000;
    return config;
}

std::vector<std::uint64_t> reference_decode(const std::vector<ClipUnit>& units, bool hevc) {
    std::vector<std::uint64_t> out;
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    // No flush packet is sent after the last unit, so a picture held back would be missing from
    // the result; low delay and a single thread avoid such holding.
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->thread_count = 1;
    avcodec_open2(c, codec, nullptr);
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    for (const auto& u : units) {
        // Allocates the zeroed padding after the payload that libavcodec's bitstream readers need;
        // the unit's own vector has none.
        av_new_packet(p, static_cast<int>(u.bytes.size()));
        std::copy(u.bytes.begin(), u.bytes.end(), p->data);
        avcodec_send_packet(c, p);
        av_packet_unref(p);
        while (avcodec_receive_frame(c, f) == 0) {
            out.push_back(picture_checksum(f->data, f->linesize, f->width, f->height,
                                           f->format == AV_PIX_FMT_NV12));
            av_frame_unref(f);
        }
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

// The fixed latencies reappear in the metrics as 0.3 ms for receive and 2.0 ms for host. Number 3
// is presented at 50001 µs.
tessaline::DecodeUnit decode_unit(const ClipUnit& unit, std::int32_t number) {
    tessaline::DecodeUnit u;
    u.buffers.push_back(
        {std::span<const std::uint8_t>(unit.bytes), tessaline::BufferType::PicData});
    u.frame_number = number;
    u.frame_type = unit.idr ? tessaline::FrameType::Idr : tessaline::FrameType::Predicted;
    u.presentation_time = std::chrono::microseconds(16667LL * number);
    u.receive_to_enqueue = std::chrono::microseconds(300);
    u.enqueue_to_submit = std::chrono::microseconds(100);
    u.host_processing_latency = std::chrono::microseconds(2000);
    return u;
}

}  // namespace pelsar::stream::testing
