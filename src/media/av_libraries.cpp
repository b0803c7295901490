// The decoding and resampling libraries are opened when a stream first calls into them, not
// with the program: the sign-in screen and the catalogue need none of them, and opened at exec
// they and the forty-odd codec libraries they pull in made every start slower (more to map and
// relocate, and a longer search for every symbol of each library opened later). Each function
// the media code calls is defined here under its own name and hands on to the library's.
// Hidden, so that no library resolves its own calls to these.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "base/lazy_library.h"

namespace {

#define PELSAR_AV_TEXT(x) #x
#define PELSAR_AV_SONAME(base, major) "lib" base ".so." PELSAR_AV_TEXT(major)

enum class Library { Util, Codec, Resample };

// The names the build linked against: another major version is another interface.
void* open(Library which) {
    const char* name = which == Library::Util ? PELSAR_AV_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR)
                       : which == Library::Codec
                           ? PELSAR_AV_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR)
                           : PELSAR_AV_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR);
    return pelsar::lazy_library::open(name, "çözücü kitaplığı açılamadı");
}

void* library(Library which) {
    switch (which) {
        case Library::Util: {
            static void* const handle = open(which);
            return handle;
        }
        case Library::Codec: {
            static void* const handle = open(which);
            return handle;
        }
        case Library::Resample:
            break;
    }
    static void* const handle = open(Library::Resample);
    return handle;
}

void* find(Library which, const char* name) {
    return pelsar::lazy_library::find(library(which), name, "çözücü kitaplığında işlev yok");
}

using pelsar::lazy_library::ReturnOf;

}  // namespace

// A definition whose parameters differ from the library header's declaration does not compile
// (two C functions of one name), so each matches the library's own.
#define PELSAR_AV_FORWARD(lib, name, params, args)                                                \
    extern "C" __attribute__((visibility("hidden"))) ReturnOf<decltype(name)>::type name params { \
        static const auto real = reinterpret_cast<decltype(&name)>(find(Library::lib, #name));    \
        return real args;                                                                         \
    }

PELSAR_AV_FORWARD(Util, av_buffer_ref, (const AVBufferRef* buf), (buf))
PELSAR_AV_FORWARD(Util, av_buffer_unref, (AVBufferRef * *buf), (buf))
PELSAR_AV_FORWARD(Util, av_channel_layout_default, (AVChannelLayout * layout, int channels),
                  (layout, channels))
PELSAR_AV_FORWARD(Util, av_channel_layout_uninit, (AVChannelLayout * layout), (layout))
PELSAR_AV_FORWARD(Util, av_frame_alloc, (void), ())
PELSAR_AV_FORWARD(Util, av_frame_free, (AVFrame * *frame), (frame))
PELSAR_AV_FORWARD(Util, av_frame_move_ref, (AVFrame * dst, AVFrame* src), (dst, src))
PELSAR_AV_FORWARD(Util, av_frame_unref, (AVFrame * frame), (frame))
PELSAR_AV_FORWARD(Util, av_hwdevice_ctx_create,
                  (AVBufferRef * *device, enum AVHWDeviceType type, const char* name,
                   AVDictionary* opts, int flags),
                  (device, type, name, opts, flags))
PELSAR_AV_FORWARD(Util, av_hwframe_transfer_data, (AVFrame * dst, const AVFrame* src, int flags),
                  (dst, src, flags))
// Written out: the attributes of its declaration do not carry into a template argument.
extern "C" __attribute__((visibility("hidden"))) void* av_mallocz(size_t size) {
    static const auto real = reinterpret_cast<void* (*)(size_t)>(find(Library::Util, "av_mallocz"));
    return real(size);
}
PELSAR_AV_FORWARD(Util, av_opt_set_int, (void* obj, const char* name, int64_t value, int flags),
                  (obj, name, value, flags))
PELSAR_AV_FORWARD(Util, av_strerror, (int error, char* text, size_t size), (error, text, size))

PELSAR_AV_FORWARD(Codec, av_new_packet, (AVPacket * packet, int size), (packet, size))
PELSAR_AV_FORWARD(Codec, av_packet_alloc, (void), ())
PELSAR_AV_FORWARD(Codec, av_packet_free, (AVPacket * *packet), (packet))
PELSAR_AV_FORWARD(Codec, av_packet_unref, (AVPacket * packet), (packet))
PELSAR_AV_FORWARD(Codec, avcodec_alloc_context3, (const AVCodec* codec), (codec))
PELSAR_AV_FORWARD(Codec, avcodec_default_get_format,
                  (struct AVCodecContext * context, const enum AVPixelFormat* formats),
                  (context, formats))
PELSAR_AV_FORWARD(Codec, avcodec_find_decoder, (enum AVCodecID id), (id))
PELSAR_AV_FORWARD(Codec, avcodec_free_context, (AVCodecContext * *context), (context))
PELSAR_AV_FORWARD(Codec, avcodec_open2,
                  (AVCodecContext * context, const AVCodec* codec, AVDictionary** options),
                  (context, codec, options))
PELSAR_AV_FORWARD(Codec, avcodec_receive_frame, (AVCodecContext * context, AVFrame* frame),
                  (context, frame))
PELSAR_AV_FORWARD(Codec, avcodec_send_packet, (AVCodecContext * context, const AVPacket* packet),
                  (context, packet))

PELSAR_AV_FORWARD(Resample, swr_alloc_set_opts2,
                  (struct SwrContext * *context, AVChannelLayout* out_layout,
                   enum AVSampleFormat out_format, int out_rate, AVChannelLayout* in_layout,
                   enum AVSampleFormat in_format, int in_rate, int log_offset, void* log_context),
                  (context, out_layout, out_format, out_rate, in_layout, in_format, in_rate,
                   log_offset, log_context))
PELSAR_AV_FORWARD(Resample, swr_convert,
                  (struct SwrContext * context, uint8_t** out, int out_count, const uint8_t** in,
                   int in_count),
                  (context, out, out_count, in, in_count))
PELSAR_AV_FORWARD(Resample, swr_free, (struct SwrContext * *context), (context))
PELSAR_AV_FORWARD(Resample, swr_get_out_samples, (struct SwrContext * context, int in_samples),
                  (context, in_samples))
PELSAR_AV_FORWARD(Resample, swr_init, (struct SwrContext * context), (context))
PELSAR_AV_FORWARD(Resample, swr_set_compensation,
                  (struct SwrContext * context, int delta, int distance),
                  (context, delta, distance))
