// The decoding libraries are not loaded with the program: they open on the media code's first
// call, and the calls then reach the libraries' own functions. This program links no decoding
// library of its own, as the real one.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace {

bool loaded(const std::string& name) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

TEST(AvLibraries, OpenOnTheFirstCallAndAnswerAsTheLibrariesDo) {
    const std::string codec = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
    const std::string util = "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR);
    ASSERT_FALSE(loaded(codec)) << "loaded before any call";
    ASSERT_FALSE(loaded(util)) << "loaded before any call";

    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(h264, nullptr);
    EXPECT_STREQ(h264->name, "h264");
    EXPECT_TRUE(loaded(codec));
    EXPECT_TRUE(loaded(util));

    AVCodecContext* context = avcodec_alloc_context3(h264);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(avcodec_open2(context, h264, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ASSERT_NE(packet, nullptr);
    ASSERT_NE(frame, nullptr);
    // Nothing sent yet: the decoder asks for input, in the library's own error code.
    EXPECT_EQ(avcodec_receive_frame(context, frame), AVERROR(EAGAIN));
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    EXPECT_EQ(context, nullptr);
    char text[64] = {};
    EXPECT_EQ(av_strerror(AVERROR(EAGAIN), text, sizeof text), 0);
    EXPECT_STRNE(text, "");

    // Stereo 48 kHz float to 16-bit: one block of 480 samples comes out whole.
    AVChannelLayout stereo{};
    av_channel_layout_default(&stereo, 2);
    SwrContext* resampler = nullptr;
    ASSERT_EQ(swr_alloc_set_opts2(&resampler, &stereo, AV_SAMPLE_FMT_S16, 48000, &stereo,
                                  AV_SAMPLE_FMT_FLT, 48000, 0, nullptr),
              0);
    ASSERT_EQ(swr_init(resampler), 0);
    float in[960] = {};
    std::int16_t out[960] = {};
    const std::uint8_t* in_planes[] = {reinterpret_cast<const std::uint8_t*>(in)};
    std::uint8_t* out_planes[] = {reinterpret_cast<std::uint8_t*>(out)};
    EXPECT_EQ(swr_convert(resampler, out_planes, 480, in_planes, 480), 480);
    swr_free(&resampler);
    EXPECT_EQ(resampler, nullptr);
    av_channel_layout_uninit(&stereo);
}

}  // namespace
