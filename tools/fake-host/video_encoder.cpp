/*
 * Draws synthetic YUV 4:2:0 pictures and compresses them through libavcodec. open prepares one
 * codec context and one reusable frame; encode then repaints what must change in that frame,
 * submits it, gathers the resulting packets and strips their SEI units. Encoder delay is
 * configured away, so a picture is expected back from the very call that submitted it, and an
 * empty result is an error. The still pictures depend on the frame keeping its samples between
 * calls, which drawn_ tracks. The index passed to encode becomes the timestamp, so successive
 * calls need rising values.
 */
#include "video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>

namespace pelsar::fakehost {
namespace {

// Length of the Annex B start code at this offset, or 0 when there is none. The size checks come
// first in each condition, so offsets near the end of the buffer never read past it.
int start_code(const Bytes& b, std::size_t at) {
    if (at + 3 <= b.size() && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1) return 3;
    if (at + 4 <= b.size() && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 0 && b[at + 3] == 1)
        return 4;
    return 0;
}

// A streaming host sends no encoder banner: the SEI units libx264 and libx265 write about
// themselves (several hundred bytes before the first slice) are left out. They carry nothing
// a decoder draws.
Bytes without_sei(const Bytes& unit, bool hevc) {
    // Two passes: note where every NAL unit begins, then copy the units to keep together with
    // their start codes. Bytes ahead of the first start code belong to no unit and are not copied,
    // so input without any start code gives an empty result.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        if (start_code(unit, i) != 0) {
            starts.push_back(i);
            // Together with the loop's own increment this moves three bytes on. Without it a
            // four-byte code 00 00 00 01 would be found again one byte later as a three-byte code,
            // and an extra, bogus unit would be listed.
            i += 2;
        }
    }
    Bytes out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t from = starts[k];
        const std::size_t to = k + 1 < starts.size() ? starts[k + 1] : unit.size();
        const std::size_t header = from + static_cast<std::size_t>(start_code(unit, from));
        if (header >= unit.size()) break;
        // H.264 keeps the unit type in the low five bits of the first header byte, HEVC in the six
        // bits above the lowest one. So 0x06 is type 6 in H.264, and 0x4E shifted right by one is
        // 39 in HEVC, a prefix SEI; 40 is the suffix kind.
        const int type = hevc ? (unit[header] >> 1) & 0x3F : unit[header] & 0x1F;
        const bool sei = hevc ? (type == 39 || type == 40) : type == 6;
        if (!sei)
            out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(from),
                       unit.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return out;
}

}  // namespace

// Owns the three libavcodec objects. The FFmpeg free functions accept pointers that are still
// null, so open can return at any failure and the destructor releases whatever had been allocated
// by then.
struct VideoEncoder::Codec {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool hevc = false;
    ~Codec() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
};

// Defined here because unique_ptr needs the complete Codec type to delete it, and the header only
// declares that type.
VideoEncoder::~VideoEncoder() = default;

tl::expected<std::unique_ptr<VideoEncoder>, std::string> VideoEncoder::open(
    VideoCodec codec, int width, int height, int fps, int bitrate_kbps, VideoPicture picture) {
    const char* name = codec == VideoCodec::H264 ? "libx264" : "libx265";
    const AVCodec* encoder = avcodec_find_encoder_by_name(name);
    if (encoder == nullptr) return tl::unexpected(std::string("no encoder ") + name);
    std::unique_ptr<VideoEncoder> out(new VideoEncoder);
    out->codec_ = std::make_unique<Codec>();
    out->picture_ = picture;
    Codec& c = *out->codec_;
    c.context = avcodec_alloc_context3(encoder);
    c.frame = av_frame_alloc();
    c.packet = av_packet_alloc();
    if (c.context == nullptr || c.frame == nullptr || c.packet == nullptr)
        return tl::unexpected(std::string("out of memory"));
    c.hevc = codec == VideoCodec::Hevc;
    AVCodecContext* ctx = c.context;
    ctx->width = width;
    ctx->height = height;
    // One tick is one frame, which lets encode use the picture index directly as the timestamp.
    ctx->time_base = AVRational{1, fps};
    ctx->framerate = AVRational{fps, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // Widened before the multiplication, so that a large rate in kilobits does not overflow int.
    ctx->bit_rate = std::int64_t{bitrate_kbps} * 1000;
    ctx->gop_size = 100000;  // IDR frames only at the start and when asked for
    // B-frames would make the encoder wait for later pictures, and encode reports a picture that
    // does not come back at once as an error.
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    av_log_set_level(AV_LOG_ERROR);
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
    if (codec == VideoCodec::H264) {
        av_opt_set_int(ctx->priv_data, "aud", 1, 0);
        // Parameter sets are written again at each key frame, so a decoder can join or recover
        // there without having seen the start of the stream.
        av_opt_set(ctx->priv_data, "x264-params", "repeat-headers=1", 0);
    } else {
        av_opt_set(ctx->priv_data, "x265-params",
                   "repeat-headers=1:aud=1:info=0:log-level=none:pools=none:frame-threads=1", 0);
    }
    if (avcodec_open2(ctx, encoder, nullptr) < 0)
        return tl::unexpected(std::string("cannot open ") + name);
    // av_frame_get_buffer sizes the planes from these three fields, so they have to be set before
    // it is called.
    c.frame->format = AV_PIX_FMT_YUV420P;
    c.frame->width = width;
    c.frame->height = height;
    if (av_frame_get_buffer(c.frame, 0) < 0)
        return tl::unexpected(std::string("no picture buffer"));
    return out;
}

namespace {

// A gradient that scrolls, and a bright square that travels across it.
void draw_moving_picture(AVFrame* f, int index) {
    const int box = f->height / 4;
    const int bx = (index * 3) % (f->width - box);
    const int by = (index * 2) % (f->height - box);
    for (int y = 0; y < f->height; ++y) {
        // Rows are reached through linesize because the allocated stride may be larger than the
        // visible width.
        std::uint8_t* row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
        for (int x = 0; x < f->width; ++x) {
            const bool in_box = x >= bx && x < bx + box && y >= by && y < by + box;
            row[x] = in_box ? 235 : static_cast<std::uint8_t>((x + y + index * 4) & 0xFF);
        }
    }
    for (int plane = 1; plane < 3; ++plane) {
        for (int y = 0; y < f->height / 2; ++y) {
            std::uint8_t* row =
                f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane];
            for (int x = 0; x < f->width / 2; ++x) {
                // The first chroma plane ranges over 128 to 159 and the second over 97 to 128, so
                // neither leaves the byte range.
                row[x] = static_cast<std::uint8_t>(plane == 1 ? 128 + ((x + index) & 31)
                                                              : 128 - ((y + index) & 31));
            }
        }
    }
}

// Coordinates count samples of the given plane, with x1 and y1 exclusive; for chroma the caller
// halves them first.
void fill_plane(AVFrame* f, int plane, int x0, int y0, int x1, int y1, std::uint8_t value) {
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* row = f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane];
        for (int x = x0; x < x1; ++x) row[x] = value;
    }
}

// The card's colour fields on picture rows [from, to).
void draw_card_fields(AVFrame* f, int from, int to) {
    // Red, green, blue, white: Y, U, V of each field.
    static constexpr std::uint8_t kFields[4][3] = {
        {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? f->width : f->width / 2;
        const int first = plane == 0 ? from : from / 2;
        // Rounded up, where the first row is rounded down, so every chroma row the band touches is
        // restored. Repainting a row shared with a neighbour outside the band is harmless, as the
        // fields have the same colours there.
        const int last = plane == 0 ? to : std::min((to + 1) / 2, f->height / 2);
        for (int y = first; y < last; ++y) {
            std::uint8_t* row =
                f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane];
            // Since x stays below w the field number stays within 0 to 3. For w = 640, x = 159
            // selects field 0 and x = 160 field 1.
            for (int x = 0; x < w; ++x) row[x] = kFields[x * 4 / w][plane];
        }
    }
}

// The block over the fields of its band; the rest of the card is drawn once, when `whole`.
void draw_test_card(AVFrame* f, int index, bool whole) {
    const int w = f->width;
    const int h = f->height;
    // An even width, with the even left edge below, makes the halved chroma coordinates exact.
    const int block_width = (w / 16) & ~1;
    const int block_height = h / 8;
    const int top = 7 * h / 16;
    const int bottom = top + block_height;
    if (whole) {
        draw_card_fields(f, 0, h);
    } else {
        // Repainting the band erases the block left by the previous picture before the new one is
        // drawn.
        draw_card_fields(f, top, bottom);
    }
    // At w = 1280 the block is 80 wide and moves 20 per picture: index 61 gives 1220 % 1200 = 20.
    // The product is 64-bit so that a high index does not overflow.
    const int left =
        static_cast<int>((static_cast<std::int64_t>(index) * (w / 64)) % (w - block_width)) & ~1;
    fill_plane(f, 0, left, top, left + block_width, bottom, 16);
    // A chroma row is shared by two picture rows: only rows whose pair lies wholly in the band
    // are touched, so no row outside it changes.
    for (int plane = 1; plane < 3; ++plane)
        fill_plane(f, plane, left / 2, (top + 1) / 2, (left + block_width) / 2, bottom / 2, 128);
}

}  // namespace

tl::expected<EncodedFrame, std::string> VideoEncoder::encode(int index, bool force_idr) {
    Codec& c = *codec_;
    AVFrame* f = c.frame;
    // The encoder may still hold a reference to the buffer of the last picture; drawing into it
    // then would alter data it is reading.
    if (av_frame_make_writable(f) < 0) return tl::unexpected(std::string("picture not writable"));
    if (picture_ == VideoPicture::TestCard) {
        draw_test_card(f, index, !drawn_);
    } else if (picture_ == VideoPicture::Black) {
        if (!drawn_) {
            fill_plane(f, 0, 0, 0, f->width, f->height, 16);
            for (int plane = 1; plane < 3; ++plane)
                fill_plane(f, plane, 0, 0, f->width / 2, f->height / 2, 128);
        }
    } else {
        draw_moving_picture(f, index);
    }
    // The picture keeps its samples from one encode to the next (a copy when the encoder still
    // held the buffer), so the still pictures are drawn once and the card's band again each time.
    drawn_ = true;
    f->pts = index;
    // The frame is reused, so the type has to be written on each call; otherwise one forced
    // picture would make all later ones forced too.
    f->pict_type = force_idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(c.context, f) < 0)
        return tl::unexpected(std::string("encoder refused a picture"));
    EncodedFrame out;
    for (;;) {
        const int r = avcodec_receive_packet(c.context, c.packet);
        // EAGAIN means the encoder wants another picture before it gives more output, which is the
        // normal end of this loop.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) return tl::unexpected(std::string("encoder failed"));
        out.access_unit.insert(out.access_unit.end(), c.packet->data,
                               c.packet->data + c.packet->size);
        out.idr = out.idr || (c.packet->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(c.packet);
    }
    if (out.access_unit.empty())
        return tl::unexpected(std::string("encoder held the picture back"));
    out.access_unit = without_sei(out.access_unit, c.hevc);
    return out;
}

}  // namespace pelsar::fakehost
