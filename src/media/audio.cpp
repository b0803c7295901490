/*
 * Turns the host's Opus packets into sound on the playback device. new_audio_decoder makes a
 * renderer with its packet and frame buffers, and init must then open the decoder before
 * play_sample does any work. Each packet is decoded into samples_, which push_audio scales,
 * resamples and queues if the pacing allows; a new ratio from the pacing applies from the next
 * buffer. Without an output, packets are still decoded but not heard. The volume setting has its
 * own mutex.
 */
#include "media/audio.h"

#include <algorithm>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "base/log.h"
#include "media/presenter_waker.h"

namespace pelsar::stream {
namespace {

constexpr std::string_view kTarget = "stream.audio";
constexpr auto kMainThreadWait = std::chrono::seconds(3);

// For family-1 layouts FFmpeg takes the decoded channels to be in the Vorbis order and reorders
// them into its own; entry i is the Vorbis position FFmpeg puts at output i. The host's channels
// are already in the output's order, so the renderer undoes that move.
constexpr std::uint8_t kVorbisOrder[8][8] = {
    {0},
    {0, 1},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
};

}  // namespace

// The upper bound matches the eight rows of kVorbisOrder; the lower keeps the resampler from
// dividing by zero.
int audio_channel_count(std::int32_t configured) {
    return std::clamp(configured, 1, 8);
}

// A 6-channel layout with 4 streams, 2 of them coupled, gives 19 + 2 + 6 = 27 bytes. The pre-skip
// and output gain are written as zero. config.mapping must hold at least as many entries as the
// clamped channel count.
std::vector<std::uint8_t> opus_head(const tessaline::OpusMultistreamConfig& config) {
    const int channels = audio_channel_count(config.channel_count);
    // Family 0 has no fields for stream counts and allows one stream of one or two channels, so
    // stereo split over two streams also needs family 1.
    const bool family1 = channels > 2 || config.streams > 1;
    std::vector<std::uint8_t> head = {
        'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<std::uint8_t>(channels), 0, 0};
    const auto rate = static_cast<std::uint32_t>(config.sample_rate);
    for (int shift = 0; shift < 32; shift += 8)
        head.push_back(static_cast<std::uint8_t>(rate >> shift));
    head.insert(head.end(), {0, 0, static_cast<std::uint8_t>(family1 ? 1 : 0)});
    if (family1) {
        head.push_back(static_cast<std::uint8_t>(std::clamp(config.streams, 0, 255)));
        head.push_back(static_cast<std::uint8_t>(std::clamp(config.coupled_streams, 0, 255)));
        head.insert(head.end(), config.mapping.begin(), config.mapping.begin() + channels);
    }
    return head;
}

// Both values change under one lock, so a reader never pairs a new volume with an old mute state.
void AudioVolumeSetting::set(double volume, bool muted) {
    std::lock_guard lock(mutex_);
    value_ = {volume, muted};
}

AudioVolume AudioVolumeSetting::read() const {
    std::lock_guard lock(mutex_);
    return value_;
}

float audio_gain(const AudioVolume& setting) {
    if (setting.muted) return 0.0f;
    return static_cast<float>(std::clamp(setting.volume, 0.0, 1.0));
}

// If either allocation fails, r goes out of scope and its destructor frees whichever of the two
// was made. Looking the decoder up here reports an FFmpeg without Opus before any init.
tl::expected<std::unique_ptr<OpusAudioRenderer>, std::string> new_audio_decoder(
    MainLoopPost main_loop, std::shared_ptr<const AudioVolumeSetting> volume,
    AudioOutputDriver& driver) {
    if (!avcodec_find_decoder(AV_CODEC_ID_OPUS))
        return tl::unexpected(std::string("FFmpeg'de Opus çözücüsü yok"));
    std::unique_ptr<OpusAudioRenderer> r(
        new OpusAudioRenderer(std::move(main_loop), std::move(volume), driver));
    r->packet_ = av_packet_alloc();
    r->frame_ = av_frame_alloc();
    if (!r->packet_ || !r->frame_)
        return tl::unexpected(std::string("FFmpeg paket/kare ayrılamadı"));
    return r;
}

OpusAudioRenderer::~OpusAudioRenderer() {
    close_output();
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
}

void OpusAudioRenderer::close_output() {
    playout_.state = PlayoutState::NoOutput;
    output_.reset();
}

// Returns -1 only when the decoder cannot be opened; a missing audio device returns 0, so the
// stream runs on in silence. On a repeated call the old decoder is freed first.
std::int32_t OpusAudioRenderer::init(std::uint8_t, std::uint16_t,
                                     const tessaline::OpusMultistreamConfig& config) {
    channels_ = audio_channel_count(config.channel_count);
    samples_per_frame_ = static_cast<std::uint32_t>(std::max(config.samples_per_frame, 0));
    const auto head = opus_head(config);
    // Byte 18 of the header is the mapping family. Mono and stereo have the same order in both
    // schemes, so only larger layouts need the move undone.
    vorbis_order_ = head[18] == 1 && channels_ > 2;
    avcodec_free_context(&context_);
    sample_rate_ = config.sample_rate < 0 ? 48000 : config.sample_rate;

    auto open = [&]() -> tl::expected<AVCodecContext*, std::string> {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
        AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!c) return tl::unexpected(std::string("çözücü bağlamı ayrılamadı"));
        // The context takes ownership of this buffer and avcodec_free_context releases it, so it
        // must come from FFmpeg's allocator. The zeroed padding is there because FFmpeg's readers
        // may read past the end of the data.
        auto* extra =
            static_cast<std::uint8_t*>(av_mallocz(head.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!extra) {
            avcodec_free_context(&c);
            return tl::unexpected(std::string("ek veri ayrılamadı"));
        }
        std::memcpy(extra, head.data(), head.size());
        c->extradata = extra;
        c->extradata_size = static_cast<int>(head.size());
        c->sample_rate = sample_rate_;
        av_channel_layout_default(&c->ch_layout, channels_);
        const int rc = avcodec_open2(c, codec, nullptr);
        if (rc < 0) {
            avcodec_free_context(&c);
            return tl::unexpected(fmt::format("avcodec_open2: FFmpeg hatası {}", rc));
        }
        return c;
    };
    auto opened = open();
    if (!opened) {
        log::warn(kTarget, "FFmpeg Opus çözücüsü açılamadı: {}", opened.error());
        return -1;
    }
    context_ = *opened;
    log::info(kTarget, "ses: FFmpeg opus, {} kanal, {} akış ({} çift) → SDL (sunucu: {})",
              channels_, config.streams, config.coupled_streams, tessaline::debug_text(config));

    close_output();
    // The driver is marked ready only on success, so a timeout or an error here leaves it unmarked
    // and this stream without sound.
    if (!driver_.subsystem_ready()) {
        auto started = run_on_main_thread<tl::expected<void, std::string>>(
            main_loop_, [this] { return driver_.init_subsystem(); }, kMainThreadWait);
        if (!started) {
            log::warn(kTarget, "SDL ses alt sistemi kurulamadı: ana iş parçacığı yanıt vermedi");
            return 0;
        }
        if (!*started) {
            log::warn(kTarget, "SDL ses alt sistemi kurulamadı: {}", started->error());
            return 0;
        }
        driver_.mark_subsystem_ready();
    }
    auto output = driver_.open(sample_rate_, channels_);
    if (!output) {
        log::warn(kTarget, "ses çıkışı açılamadı ({}); yayın sessiz sürer", output.error());
        return 0;
    }
    // The pacing is given the bytes in one millisecond of 4-byte floats: 48000 Hz stereo is 48000
    // × 2 × 4 / 1000 = 384.
    playout_.reset(static_cast<double>(sample_rate_) * channels_ * 4 / 1000.0);
    resampler_.configure(sample_rate_, channels_);
    output_ = std::move(*output);
    log::info(kTarget, "ses çıkışı: SDL ({})", driver_.driver_name());
    return 0;
}

void OpusAudioRenderer::stop() {
    close_output();
}

void OpusAudioRenderer::play_sample(std::span<const std::uint8_t> packet,
                                    std::chrono::milliseconds) {
    if (!context_) return;
    // One reading of the setting per packet.
    const float gain = audio_gain(volume_->read());
    // An empty packet stands for a lost one. One frame of silence goes through the same path,
    // covering the time the packet would have filled; the decoder is not told of the loss.
    if (packet.empty()) {
        ++packets_lost_;
        if (output_ && samples_per_frame_ != 0) {
            samples_.assign(static_cast<std::size_t>(samples_per_frame_) * channels_, 0.0f);
            push_audio(gain);
        }
        return;
    }
    // av_new_packet takes an int size; it also adds the padding the decoder needs, which is why
    // the bytes are copied.
    if (packet.size() > 2147483647u) return;
    if (av_new_packet(packet_, static_cast<int>(packet.size())) < 0) return;
    std::memcpy(packet_->data, packet.data(), packet.size());
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        log_decode_error("avcodec_send_packet", sent);
        return;
    }
    // One packet may yield no frame or several, so the decoder is drained until it asks for more
    // input.
    for (;;) {
        const int received = avcodec_receive_frame(context_, frame_);
        if (received == AVERROR_EOF || received == AVERROR(EAGAIN)) break;
        if (received < 0) {
            log_decode_error("avcodec_receive_frame", received);
            break;
        }
        const bool play = take_frame();
        av_frame_unref(frame_);
        if (play) push_audio(gain);
    }
    ++packets_decoded_;
    if (packets_decoded_ == 1 || packets_decoded_ % 2000 == 0) log_statistics();
}

bool OpusAudioRenderer::take_frame() {
    if (!output_) return false;
    const int n = frame_->nb_samples;
    // A frame whose channel count differs from init's would not fit the interleaving or the byte
    // rate given to the pacing, so it is dropped.
    if (n < 1 || frame_->ch_layout.nb_channels != channels_) return false;
    const auto c = static_cast<std::size_t>(channels_);
    const auto count = static_cast<std::size_t>(n) * c;
    samples_.assign(count, 0.0f);
    // FFmpeg's channel ch holds the host's channel order[ch]; it goes back to that place.
    auto place = [&](std::size_t ch) { return vorbis_order_ ? kVorbisOrder[c - 1][ch] : ch; };
    // With six channels in the Vorbis order, row {0, 2, 1, 5, 3, 4} sends FFmpeg's channel 3 to
    // place 5, so its sample in frame 10 lands at 10 × 6 + 5 = 65.
    if (frame_->format == AV_SAMPLE_FMT_FLT) {
        const auto* interleaved = reinterpret_cast<const float*>(frame_->data[0]);
        for (std::size_t ch = 0; ch < c; ++ch)
            for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j)
                samples_[j * c + place(ch)] = interleaved[j * c + ch];
    } else if (frame_->format == AV_SAMPLE_FMT_FLTP) {
        for (std::size_t ch = 0; ch < c; ++ch) {
            const auto* plane = reinterpret_cast<const float*>(frame_->extended_data[ch]);
            for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j)
                samples_[j * c + place(ch)] = plane[j];
        }
    } else {
        if (!bad_format_warned_) {
            bad_format_warned_ = true;
            log::warn(kTarget,
                      "FFmpeg: desteklenmeyen ses biçimi (AVSampleFormat {}); ses atlanıyor",
                      frame_->format);
        }
        return false;
    }
    return true;
}

void OpusAudioRenderer::push_audio(float gain) {
    if (!output_ || playout_.state == PlayoutState::NoOutput) return;
    if (gain != 1.0f)
        for (float& s : samples_) s *= gain;
    // out refers either to samples_ itself or to the resampler's own buffer, so neither may change
    // before put. The pacing is given the size after resampling.
    const auto out = resampler_.process(samples_);
    const auto step = playout_.playout_step(output_->queued_bytes(),
                                            static_cast<std::int64_t>(out.size() * sizeof(float)),
                                            std::chrono::steady_clock::now());
    if (step.push) output_->put(out.data(), out.size());
    if (step.action == DeviceAction::Pause) {
        output_->pause();
    } else if (step.action == DeviceAction::Resume) {
        if (auto resumed = output_->resume(); !resumed && !resume_failure_warned_) {
            resume_failure_warned_ = true;
            log::warn(kTarget, "ses çıkışı başlatılamadı: {}", resumed.error());
        }
    }
    if (step.ratio_changed) resampler_.set_ratio(step.ratio);
}

void OpusAudioRenderer::log_decode_error(const char* function, int code) {
    ++error_count_;
    // Logs errors 1 to 5, then 500, 1000 and so on, to keep a broken stream from flooding the log.
    if (error_count_ <= 5 || error_count_ % 500 == 0)
        log::warn(kTarget, "FFmpeg {}: hata {} (toplam {})", function, code, error_count_);
}

void OpusAudioRenderer::log_statistics() {
    if (!log::enabled(log::Level::Info, kTarget)) return;
    const bool open = output_ && playout_.state != PlayoutState::NoOutput;
    const double bytes_per_ms = static_cast<double>(sample_rate_) * channels_ * 4 / 1000.0;
    // At 384 bytes per millisecond, 7680 queued bytes read as 20 ms. The rate check avoids
    // dividing by zero when the sample rate is 0.
    const std::int64_t queued_ms =
        open && bytes_per_ms > 0 ? static_cast<std::int64_t>(output_->queued_bytes() / bytes_per_ms)
                                 : 0;
    const PlayoutController none;
    const PlayoutController& p = open ? playout_ : none;
    log::info(
        kTarget,
        "ses: {} paket verildi, kuyrukta ~{} ms, pay ~{:.0f} ms (alt {:.0f}), çekme ~{:.0f} ms, "
        "hız ×{:.3f} ({} değişim), kayıp {}, yeniden dolum {}, atılan {}",
        packets_decoded_, queued_ms, p.last_window_min_ms(), open ? p.reported_target_ms() : 0.0,
        p.jitter_ms(), open ? p.ratio() : 0.0f, p.ratio_changes(), packets_lost_, p.underruns(),
        p.dropped());
}

}  // namespace pelsar::stream
