/*
 * Decodes H.264 and HEVC units with FFmpeg and hands the pictures to a presenter.
 * new_video_decoder settles on VAAPI or software decoding, setup opens a codec context, and
 * submit_decode_unit packs each unit into a packet, feeds it and drains finished pictures into the
 * outlet slot, waking the presenter for each. After a decode error, units are dropped until a key
 * frame arrives, and requests for one are rate limited. A separate thread logs metrics at
 * intervals until stop, the destructor or a new setup ends it.
 */
#include "media/video.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include "base/log.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "media/decoded_frame.h"
#include "media/metrics.h"
#include "media/presenter_waker.h"

namespace pelsar::stream {
namespace {

constexpr std::string_view kTarget = "stream.video";
constexpr std::uint32_t kFullHdPixels = 1920 * 1080;
constexpr auto kIdrInterval = std::chrono::milliseconds(200);
constexpr auto kSummaryInterval = std::chrono::seconds(5);
constexpr const char* kHardwareName = "vaapi";

std::string_view format_name(tessaline::VideoFormat format) {
    using F = tessaline::VideoFormat;
    switch (format) {
        case F::H264:
            return "H264";
        case F::H264High8_444:
            return "H264High8_444";
        case F::H265:
            return "H265";
        case F::H265Main10:
            return "H265Main10";
        case F::H265Rext8_444:
            return "H265Rext8_444";
        case F::H265Rext10_444:
            return "H265Rext10_444";
        case F::Av1Main8:
            return "Av1Main8";
        case F::Av1Main10:
            return "Av1Main10";
        case F::Av1High8_444:
            return "Av1High8_444";
        case F::Av1High10_444:
            return "Av1High10_444";
    }
    return "";
}

// Prefers VAAPI surfaces; FFmpeg's own choice when the decoder does not offer them.
AVPixelFormat prefer_vaapi_format(AVCodecContext* context, const AVPixelFormat* offered) {
    if (!offered) return avcodec_default_get_format(context, offered);
    // The offered list carries no length; AV_PIX_FMT_NONE marks its end.
    for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_VAAPI) return AV_PIX_FMT_VAAPI;
    }
    return avcodec_default_get_format(context, offered);
}

// The two planar formats share one plane layout and differ only in sample range. A format without
// a layout here, such as a 10-bit one, makes publish_picture discard the frame.
std::optional<PixelLayout> layout_of(int format) {
    switch (format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            return PixelLayout::I420;
        case AV_PIX_FMT_NV12:
            return PixelLayout::Nv12;
        default:
            return std::nullopt;
    }
}

std::chrono::nanoseconds saturating_since(std::chrono::steady_clock::time_point from) {
    return std::max(std::chrono::nanoseconds(0),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - from));
}

}  // namespace

// An explicit choice wins over both measurements. Under Auto, 2560x1440 (3686400 pixels) goes to
// hardware whatever the core count; exactly 1920x1080 is not above the limit, so 8 cores give
// software and 2 cores give hardware.
VideoBackendPick pick_video_backend(VideoBackendChoice choice, std::uint32_t pixel_count,
                                    unsigned cores) {
    switch (choice) {
        case VideoBackendChoice::Hardware:
            return {true, "PELSAR_VIDEO_BACKEND=ffmpeg-hw"};
        case VideoBackendChoice::Software:
            return {false, "PELSAR_VIDEO_BACKEND=ffmpeg-sw"};
        case VideoBackendChoice::Auto:
            break;
    }
    if (pixel_count > kFullHdPixels)
        return {true, fmt::format("1080p üstü ({} piksel)", pixel_count)};
    if (cores >= 4) return {false, fmt::format("1080p ve altı, {} çekirdek", cores)};
    return {true, fmt::format("{} çekirdek", cores)};
}

std::optional<unsigned> available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the cores this process may run on, which can be fewer than the
    // machine has. On failure new_video_decoder assumes one core for the pick, which makes Auto
    // choose hardware.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
    const int count = CPU_COUNT(&set);
    if (count <= 0) return std::nullopt;
    return static_cast<unsigned>(count);
}

bool hevc_decoder_available() {
    return avcodec_find_decoder(AV_CODEC_ID_HEVC) != nullptr;
}

std::string ffmpeg_error_text(int code) {
    char buffer[128] = {};
    // A negative result means FFmpeg has no description for the code, so the number itself is
    // shown.
    if (av_strerror(code, buffer, sizeof(buffer)) < 0) return fmt::format("FFmpeg hatası {}", code);
    return utf8::decode_lossy(std::string_view(buffer, strnlen(buffer, sizeof(buffer))));
}

std::string video_summary_line(const MetricsSummary& s) {
    const auto& st = s.stages_ms;
    // Arguments are matched to the placeholders by position, so both lists must change together.
    // The single stage figures are medians; only the client total also shows p95.
    return fmt::format(
        "{:.1f} sn, {} kare ({:.1f}/sn) | host {:.1f} | receive {:.1f} | queue {:.1f} | submit "
        "{:.2f} | decode {:.1f} | istemci toplam p50 {:.1f} p95 {:.1f} ms | anlık gösterge {:.1f} "
        "ms (decode {:.1f}, sunum {:.1f}, ağ {:.1f}) | atlanan {} (idr bekleme), eksik {}, "
        "decoder'da düşen {}",
        s.duration_s, s.frames.decoded, s.frames.decoded_per_second, st.host.p50, st.receive.p50,
        st.queue.p50, st.submit.p50, st.decode.p50, st.client_total.p50, st.client_total.p95,
        s.recent.latency_ms, s.recent.decode_ms, s.recent.present_ms, s.recent.network_ms,
        s.frames.dropped_awaiting_idr, s.frames.missing, s.frames.dropped_in_decoder);
}

// ---- Summary thread

tl::expected<void, std::string> VideoSummaryThread::start(
    std::shared_ptr<MetricsCollector> metrics) {
    // Joins a thread left from an earlier setup; assigning over a joinable thread_ would terminate
    // the process.
    end();
    auto channel = std::make_shared<Channel>();
    try {
        thread_ =
            start_named_thread("pelsar-video-summary", [channel, metrics = std::move(metrics)] {
                std::unique_lock lock(channel->mutex);
                // With the predicate, wait_for returns false on a timeout, which logs one line,
                // and true once closed is set, which ends the thread without waiting out the
                // interval.
                while (!channel->wake.wait_for(lock, kSummaryInterval,
                                               [&] { return channel->closed; })) {
                    // Released while the snapshot is taken and logged, so that end can set closed
                    // meanwhile; it must be held again before the next wait.
                    lock.unlock();
                    if (log::enabled(log::Level::Info, kTarget))
                        log::info(kTarget, "yayın: {}",
                                  video_summary_line(metrics->metrics_snapshot()));
                    lock.lock();
                }
            });
    } catch (const std::system_error& e) {
        return tl::unexpected(std::string(e.what()));
    }
    // Stored only once the thread exists, so after a failed start end finds nothing to signal or
    // join.
    channel_ = std::move(channel);
    return {};
}

void VideoSummaryThread::end() {
    if (channel_) {
        {
            // Setting closed under the mutex prevents a lost wakeup: the thread cannot be between
            // testing the predicate and going to sleep at that moment. The thread owns its own
            // reference to the channel, so the reset below does not pull it away. Calling end
            // again does nothing.
            std::lock_guard lock(channel_->mutex);
            channel_->closed = true;
        }
        channel_->wake.notify_all();
        channel_.reset();
    }
    if (thread_.joinable()) thread_.join();
}

// ---- Decoder

tl::expected<std::unique_ptr<FfmpegVideoDecoder>, std::string> new_video_decoder(
    std::shared_ptr<MetricsCollector> metrics, VideoBackendChoice choice, std::uint32_t pixel_count,
    FrameOutlet outlet, FfmpegVideoDecoder::Clock clock) {
    if (!avcodec_find_decoder(AV_CODEC_ID_H264))
        return tl::unexpected(std::string("FFmpeg'de H.264 çözücüsü yok"));
    std::unique_ptr<FfmpegVideoDecoder> d(new FfmpegVideoDecoder());
    d->metrics_ = std::move(metrics);
    // The outlet's slot must be non-null, since the destructor clears it even when a later step
    // here fails. Its size and waker may be null.
    d->outlet_ = std::move(outlet);
    d->clock_ = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };

    auto pick = pick_video_backend(choice, pixel_count, available_cores().value_or(1));
    d->reason_ = std::move(pick.reason);
    bool software = !pick.hardware;
    if (pick.hardware) {
        const int rc =
            av_hwdevice_ctx_create(&d->device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
        if (rc >= 0) {
            d->name_ = kHardwareName;
        } else {
            // A null device_ is what tells setup to configure software decoding, so this failure
            // falls back rather than returning an error.
            d->device_ = nullptr;
            log::warn(kTarget, "FFmpeg: {} aygıtı açılamadı ({}), yazılım decode", kHardwareName,
                      ffmpeg_error_text(rc));
            d->reason_ = fmt::format("{}; {} açılamadı", d->reason_, kHardwareName);
            software = true;
        }
    }
    if (software) {
        const auto cores = available_cores();
        if (cores && *cores >= 2) {
            // Software only: 8 cores give 4 slices, 3 give 3, and a single or unknown core count
            // leaves slices_ empty. The same value sets the thread count in setup and is reported
            // by capabilities, so slices and threads match.
            d->slices_ = std::min(*cores, 4u);
            log::info(kTarget,
                      "yazılım decode: makineden kare başına {} dilim isteniyor ({} çekirdek)",
                      *d->slices_, *cores);
        }
        d->name_ = fmt::format("yazılım, {} iş parçacığı", d->slices_.value_or(1));
    }

    d->packet_ = av_packet_alloc();
    d->frame_ = av_frame_alloc();
    if (!d->packet_ || !d->frame_)
        return tl::unexpected(std::string("FFmpeg paket/kare ayrılamadı"));
    log::info(kTarget, "video çözücü seçildi: FFmpeg ({}) — {}", d->name_, d->reason_);
    return d;
}

FfmpegVideoDecoder::~FfmpegVideoDecoder() {
    // Also runs for a decoder that new_video_decoder abandoned half built; the FFmpeg free
    // functions below accept pointers that are still null.
    outlet_.slot->clear();
    summary_.end();
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    av_buffer_unref(&device_);
}

std::int32_t FfmpegVideoDecoder::setup(const tessaline::VideoSetup& setup) {
    if (outlet_.size)
        outlet_.size->set(static_cast<std::uint32_t>(setup.width),
                          static_cast<std::uint32_t>(setup.height));
    AVCodecID id;
    const char* codec_text;
    const char* id_name;
    if (setup.format == tessaline::VideoFormat::H264) {
        id = AV_CODEC_ID_H264;
        codec_text = "video/x-h264";
        id_name = "AV_CODEC_ID_H264";
    } else if (setup.format == tessaline::VideoFormat::H265) {
        id = AV_CODEC_ID_HEVC;
        codec_text = "video/x-h265";
        id_name = "AV_CODEC_ID_HEVC";
    } else {
        log::warn(kTarget, "FFmpeg: desteklenmeyen video formatı {}", format_name(setup.format));
        return -1;
    }
    // Freeing also nulls context_, so if the open below fails, submit_decode_unit sees no context
    // and ignores units instead of using the old one.
    avcodec_free_context(&context_);

    auto open = [&]() -> tl::expected<AVCodecContext*, std::string> {
        const AVCodec* codec = avcodec_find_decoder(id);
        if (!codec) return tl::unexpected(fmt::format("{} çözücüsü yok", id_name));
        AVCodecContext* c = avcodec_alloc_context3(codec);
        if (!c) return tl::unexpected(std::string("çözücü bağlamı ayrılamadı"));
        // These options must be set before avcodec_open2. They favour latency and let damaged
        // pictures through.
        c->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
        c->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
        // Makes the decoder report errors it would otherwise pass over, and those reports are what
        // trigger a key frame request.
        c->err_recognition = AV_EF_EXPLODE;
        if (device_) {
            // The context gets a reference of its own, released with it, so device_ survives for
            // the next setup.
            c->hw_device_ctx = av_buffer_ref(device_);
            c->get_format = prefer_vaapi_format;
        } else {
            // Slice threading splits one picture between threads; frame threading would delay
            // output by about a frame per extra thread.
            c->thread_type = FF_THREAD_SLICE;
            c->thread_count = static_cast<int>(slices_.value_or(1));
        }
        const int rc = avcodec_open2(c, codec, nullptr);
        if (rc < 0) {
            avcodec_free_context(&c);
            return tl::unexpected(fmt::format("avcodec_open2: {}", ffmpeg_error_text(rc)));
        }
        return c;
    };
    auto opened = open();
    if (!opened) {
        log::warn(kTarget, "FFmpeg çözücüsü açılamadı: {}", opened.error());
        return -1;
    }
    context_ = *opened;
    const std::string decoder_text = fmt::format("ffmpeg ({})", name_);

    PipelineInfo pipeline;
    pipeline.codec = codec_text;
    pipeline.decoder = decoder_text;
    pipeline.sink = "SDL";
    pipeline.width = static_cast<std::uint32_t>(setup.width);
    pipeline.height = static_cast<std::uint32_t>(setup.height);
    pipeline.redraw_rate = static_cast<std::uint32_t>(setup.fps);
    metrics_->metrics_begin(std::move(pipeline));

    // Lets the first picture after each setup report its format and size again.
    caps_logged_ = false;
    // Losing the periodic log is not worth refusing the stream, so a failure here only warns.
    if (auto started = summary_.start(metrics_); !started)
        log::warn(kTarget, "özet iş parçacığı açılamadı: {}", started.error());
    log::info(kTarget, "video pipeline: {} {}x{}@{} → {} → SDL", codec_text, setup.width,
              setup.height, setup.fps, decoder_text);
    return 0;
}

std::int32_t FfmpegVideoDecoder::request_idr(std::chrono::steady_clock::time_point now) {
    // Returning -1 asks the caller for a key frame and 0 stays quiet. With losses at 0, 150 and
    // 200 ms the results are -1, 0 and -1; the quiet call does not move the stamp, so the interval
    // counts from the last real request.
    if (last_idr_request_ && now - *last_idr_request_ < kIdrInterval) return 0;
    last_idr_request_ = now;
    metrics_->add_idr_requests();
    return -1;
}

void FfmpegVideoDecoder::log_decode_error(const char* function, int code) {
    ++error_count_;
    // Logs errors 1 to 5, then 100, 200 and so on, so a broken stream cannot flood the log.
    if (error_count_ <= 5 || error_count_ % 100 == 0)
        log::warn(kTarget, "FFmpeg {}: {} (toplam {} hata)", function, ffmpeg_error_text(code),
                  error_count_);
}

std::int32_t FfmpegVideoDecoder::submit_decode_unit(const tessaline::DecodeUnit& unit) {
    const auto entered = std::chrono::steady_clock::now();
    if (!context_) return 0;
    const bool idr = unit.frame_type == tessaline::FrameType::Idr;
    // Pictures that depend on a lost one cannot be decoded properly, so other units are counted
    // and dropped here. Each drop repeats the request, subject to the interval.
    if (need_idr_) {
        if (!idr) {
            metrics_->add_dropped_awaiting_idr();
            return request_idr(clock_());
        }
        need_idr_ = false;
        // Clears the limiter so the next loss can ask at once.
        last_idr_request_.reset();
    }

    std::uint64_t total = 0;
    for (std::size_t i = 0; i < unit.buffers.size(); ++i) total += unit.buffers[i].data.size();
    // The limit is the largest int, which is what av_new_packet takes; the sum is kept in 64 bits
    // so that the test itself cannot wrap.
    if (total > 2147483647u) return 0;
    if (av_new_packet(packet_, static_cast<int>(total)) < 0) return 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < unit.buffers.size(); ++i) {
        const auto& data = unit.buffers[i].data;
        // An empty buffer may have a null data pointer, which memcpy must not receive even for
        // zero bytes.
        if (!data.empty()) std::memcpy(packet_->data + at, data.data(), data.size());
        at += data.size();
    }
    // The nanosecond timestamp doubles as the frame id: FFmpeg carries it to the decoded picture,
    // where publish_picture reads it back to report the same frame to the metrics. A time of 2 ms
    // becomes id 2000000.
    packet_->pts =
        std::chrono::duration_cast<std::chrono::nanoseconds>(unit.presentation_time).count();
    if (idr) packet_->flags |= AV_PKT_FLAG_KEY;

    SubmittedFrame submitted;
    // Taken before the packet is sent, so it covers copying the unit and not the decoding.
    submitted.submit = saturating_since(entered);
    if (unit.host_processing_latency) submitted.host = *unit.host_processing_latency;
    submitted.receive = unit.receive_to_enqueue;
    submitted.queue = unit.enqueue_to_submit;
    submitted.id = static_cast<std::uint64_t>(packet_->pts);
    submitted.frame_number = static_cast<std::uint32_t>(unit.frame_number);
    metrics_->metrics_frame_submitted(submitted);

    const int sent = avcodec_send_packet(context_, packet_);
    // The decoder keeps its own reference to the data, so the packet can be emptied for reuse on
    // success and failure alike.
    av_packet_unref(packet_);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        log_decode_error("avcodec_send_packet", sent);
        need_idr_ = true;
        return request_idr(clock_());
    }

    // One packet may yield no picture or several, so read until the decoder wants more input.
    for (;;) {
        const int received = avcodec_receive_frame(context_, frame_);
        if (received == AVERROR_EOF || received == AVERROR(EAGAIN)) return 0;
        if (received < 0) {
            log_decode_error("avcodec_receive_frame", received);
            need_idr_ = true;
            return request_idr(clock_());
        }
        publish_picture();
    }
}

void FfmpegVideoDecoder::publish_picture() {
    AVFrame* picture = av_frame_alloc();
    if (!picture) {
        av_frame_unref(frame_);
        return;
    }
    if (frame_->format == AV_PIX_FMT_VAAPI) {
        // VAAPI surfaces live in GPU memory, so the pixels are copied down. Setting the format
        // first selects NV12 as the download format.
        picture->format = AV_PIX_FMT_NV12;
        const int rc = av_hwframe_transfer_data(picture, frame_, 0);
        // The transfer copies pixels but not the timestamp, which must be saved before the unref
        // wipes it.
        const std::int64_t pts = frame_->pts;
        av_frame_unref(frame_);
        if (rc < 0) {
            av_frame_free(&picture);
            // Only this picture is lost; need_idr_ stays untouched because the decoder itself did
            // not fail.
            log_decode_error("av_hwframe_transfer_data", rc);
            return;
        }
        picture->pts = pts;
    } else {
        av_frame_move_ref(picture, frame_);
    }

    const auto layout = layout_of(picture->format);
    if (!layout) {
        // Warns once per decoder, as an unsupported format would repeat with each frame.
        if (!bad_format_warned_) {
            bad_format_warned_ = true;
            log::warn(kTarget,
                      "FFmpeg: desteklenmeyen kare biçimi (AVPixelFormat {}); kareler atlanıyor",
                      picture->format);
        }
        av_frame_free(&picture);
        return;
    }
    const std::int64_t id = picture->pts == AV_NOPTS_VALUE ? 0 : picture->pts;
    if (!caps_logged_) {
        caps_logged_ = true;
        std::string caps =
            fmt::format("{} {}x{} (FFmpeg, {})", debug_text(*layout), std::max(picture->width, 0),
                        std::max(picture->height, 0), name_);
        log::info(kTarget, "decoder → sink caps: {}", caps);
        metrics_->metrics_set_decoder_output(std::move(caps), false);
    }
    metrics_->metrics_frame_decoded(static_cast<std::uint64_t>(id));
    // The picture passes to the DecodedFrame and is not freed here. It must be in the slot before
    // the wake, so the presenter finds it.
    outlet_.slot->publish(std::make_shared<const DecodedFrame>(picture, id, *layout));
    // Whether the post succeeds is not examined: a gone loop draws nothing anyway.
    if (outlet_.waker) (void)request_presenter_wake(*outlet_.waker);
}

void FfmpegVideoDecoder::stop() {
    // The thread is joined first, so no summary line can follow the end mark. The codec context
    // stays open until the next setup or the destructor.
    summary_.end();
    metrics_->metrics_mark_end();
    outlet_.slot->clear();
}

std::uint32_t FfmpegVideoDecoder::supported_formats() {
    // The 0x100 bit is added only when FFmpeg has an HEVC decoder; the low bit rests on the H.264
    // check in new_video_decoder.
    return hevc_decoder_available() ? 0x101 : 0x001;
}

std::optional<tessaline::DecoderCapabilities> FfmpegVideoDecoder::capabilities() {
    tessaline::DecoderCapabilities caps;
    caps.slices_per_frame = slices_;
    return caps;
}

}  // namespace pelsar::stream
