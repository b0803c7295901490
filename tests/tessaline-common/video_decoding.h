// FFmpeg decoding for the video tests: a VideoDecoder that decodes what the engine hands it and
// keeps a checksum of every picture by frame number, and the same decode over the fake host's
// unpacketized access units as the reference.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tessaline/stream.h"

// Keeps one libavcodec context, with a frame and a packet that are reused for every access unit.
// The context carries reference pictures from call to call, so an instance must get the units of
// one stream in order, and a second stream needs its own instance. The raw pointers are freed in
// the destructor, hence no copies.
class PictureDecoder {
  public:
    explicit PictureDecoder(bool hevc) {
        const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(codec);
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // One thread, because frame threading holds pictures back until later packets come, while
        // submit_decode_unit() counts a unit that gives no picture at once as a fault.
        context_->thread_count = 1;
        avcodec_open2(context_, codec, nullptr);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~PictureDecoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    PictureDecoder(const PictureDecoder&) = delete;
    PictureDecoder& operator=(const PictureDecoder&) = delete;

    // Checksums of the pictures this access unit gives, keyed by the number it came with.
    std::map<std::int32_t, std::uint64_t> decode(const std::vector<std::uint8_t>& bytes,
                                                 std::int32_t number) {
        std::map<std::int32_t, std::uint64_t> out;
        decode_each(bytes, number, [&out](const AVFrame& picture) {
            out[static_cast<std::int32_t>(picture.pts)] = checksum(picture);
        });
        return out;
    }
    // Each picture this access unit gives, its pts the number it came with.
    void decode_each(const std::vector<std::uint8_t>& bytes, std::int64_t number,
                     const std::function<void(const AVFrame&)>& each) {
        // av_new_packet allocates the zeroed padding that libavcodec requires behind its input;
        // the vector's own buffer has none. If the allocation fails, the unit gives no picture.
        if (av_new_packet(packet_, static_cast<int>(bytes.size())) != 0) return;
        std::copy(bytes.begin(), bytes.end(), packet_->data);
        packet_->pts = number;
        if (avcodec_send_packet(context_, packet_) == 0) {
            while (avcodec_receive_frame(context_, frame_) == 0) {
                each(*frame_);
                // The picture's buffers are let go here, so a callback that needs the pixels later
                // must take its own reference or copy.
                av_frame_unref(frame_);
            }
        }
        av_packet_unref(packet_);
    }

  private:
    // Hashes byte by byte and so expects 8-bit planar 4:2:0 pictures. Only visible pixels count,
    // as linesize may exceed the width and the padding has no defined content. At 320x240 that is
    // 76,800 luma bytes and two chroma planes of 160x120, 115,200 bytes in all.
    static std::uint64_t checksum(const AVFrame& f) {
        std::uint64_t h = 1469598103934665603ull;
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane == 0 ? f.width : (f.width + 1) / 2;
            const int rows = plane == 0 ? f.height : (f.height + 1) / 2;
            for (int y = 0; y < rows; ++y) {
                const std::uint8_t* row =
                    f.data[plane] + static_cast<std::ptrdiff_t>(y) * f.linesize[plane];
                for (int x = 0; x < w; ++x) h = (h ^ row[x]) * 1099511628211ull;
            }
        }
        return h;
    }

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// Shared by the decoder, which writes it during the engine's calls, and the test, which polls it
// meanwhile; the mutex guards the fields.
struct DecodeRecord {
    std::mutex mutex;
    std::map<std::int32_t, std::uint64_t> pictures;
    std::vector<std::pair<std::int32_t, tessaline::FrameType>> units;  // in submit order
    std::vector<std::string> faults;
    int setups = 0;
    // As the mutex is not recursive, the callback must not call picture_count() or has_picture().
    std::function<void()> taken;  // told of each picture, under the lock

    std::size_t picture_count() {
        std::lock_guard lock(mutex);
        return pictures.size();
    }
    bool has_picture(std::int32_t frame) {
        std::lock_guard lock(mutex);
        return pictures.count(frame) != 0;
    }
};

class FfmpegVideoDecoder : public tessaline::VideoDecoder {
  public:
    FfmpegVideoDecoder(std::shared_ptr<DecodeRecord> record,
                       std::optional<tessaline::DecoderCapabilities> caps = {})
        : record_(std::move(record)), caps_(caps) {}
    // Answers the submit of this frame number with -1 (once).
    std::int32_t refuse_frame = -1;

    std::int32_t setup(const tessaline::VideoSetup& setup) override {
        // setup() must come before the first submit. A repeated setup starts over with a new
        // decoder that has no reference pictures.
        decoder_ = std::make_unique<PictureDecoder>(setup.format == tessaline::VideoFormat::H265);
        std::lock_guard lock(record_->mutex);
        ++record_->setups;
        return 0;
    }
    void start() override {}
    std::int32_t submit_decode_unit(const tessaline::DecodeUnit& unit) override {
        {
            // Noted before the refusal below, so a refused unit is in the list too and a test can
            // look at what followed it.
            std::lock_guard lock(record_->mutex);
            record_->units.emplace_back(unit.frame_number, unit.frame_type);
        }
        if (unit.frame_number == refuse_frame) {
            refuse_frame = -1;
            return -1;
        }
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < unit.buffers.size(); ++i) {
            const auto& b = unit.buffers[i];
            bytes.insert(bytes.end(), b.data.begin(), b.data.end());
        }
        // Decoding runs without the lock, so a test polling the record is not held up by it.
        const auto pictures = decoder_->decode(bytes, unit.frame_number);
        std::lock_guard lock(record_->mutex);
        // A unit without a picture is only noted. The answer stays 0, so the engine is not told
        // and the test finds the entry in faults.
        if (pictures.empty())
            record_->faults.push_back("no picture from frame " + std::to_string(unit.frame_number));
        record_->pictures.insert(pictures.begin(), pictures.end());
        if (record_->taken) {
            for (std::size_t i = 0; i < pictures.size(); ++i) record_->taken();
        }
        return 0;
    }
    void stop() override {}
    std::uint32_t supported_formats() override { return 0x101; }
    std::optional<tessaline::DecoderCapabilities> capabilities() override { return caps_; }

  private:
    std::shared_ptr<DecodeRecord> record_;
    std::optional<tessaline::DecoderCapabilities> caps_;
    std::unique_ptr<PictureDecoder> decoder_;
};
