// The bare libavcodec H.264 decoder the benches compare the program's decode stage with: the
// program's options (low delay, corrupt pictures shown, errors explode) and `slices` slice
// threads, nothing around it.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace pelsar::bench {

// None when the decoder is missing or does not open.
inline AVCodecContext* open_bare_h264(int slices) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return nullptr;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
    c->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    c->err_recognition = AV_EF_EXPLODE;
    c->thread_type = FF_THREAD_SLICE;
    c->thread_count = slices;
    if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
    return c;
}

}  // namespace pelsar::bench
