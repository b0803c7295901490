// The video depacketizer: turns the in-order data packets of each frame into one decode unit of
// typed buffers, strips the host's frame header, splits the parameter sets out of key frames,
// drops what cannot be decoded and keeps the loss-recovery state (IDR wait, invalidation wait,
// consecutive drops). Units reach the decoder through a bounded queue, or at once with direct
// submission. Everything but next_unit and complete_unit runs on the receive thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/bounded_queue.h"
#include "core/host_version.h"
#include "video/video_packet.h"

namespace tessaline::core {

struct DepacketizerConfig {
    HostVersion host;
    std::uint32_t video_format = kVideoFormatH264;  // the negotiated format bit
    std::uint32_t capabilities = 0;                 // the decoder's capability word
    std::uint8_t color_space = 0;
};

class Depacketizer {
  public:
    static constexpr int kQueueBound = 15;
    static constexpr int kConsecutiveDropLimit = 120;

    explicit Depacketizer(VideoHooks& hooks) : hooks_(hooks) {}
    ~Depacketizer() { destroy(); }
    Depacketizer(const Depacketizer&) = delete;
    Depacketizer& operator=(const Depacketizer&) = delete;

    void init(const DepacketizerConfig& config);
    // Takes one data packet of a frame, in order; owns it from here on.
    // `now_us`: the receive time of the packet that completed the frame (the unit's queue time).
    void depacketize_frame(PacketEntry* entry, std::uint64_t now_us);
    void report_frame_loss(std::uint32_t frame, bool speculative);
    // Blocking take; false once the queue is shut.
    bool next_unit(DecodeUnit** unit);
    void complete_unit(DecodeUnit* unit, int decoder_result);
    void stop();
    // Frees every queued unit and the frame in progress.
    void destroy();

    // For tests.
    bool waiting_for_idr() const { return waiting_for_idr_.load(); }
    bool waiting_for_rfi() const { return waiting_for_rfi_; }
    int queued_units() const { return queue_.count(); }

  private:
    struct Cursor {
        const std::uint8_t* data;
        int offset;
        int remaining;
    };

    void drop_bookkeeping();
    void count_drop();
    // A frame that cannot be decoded: dropped, and an IDR frame or an invalidation asked for.
    void drop_broken_frame(std::uint32_t frame);
    void drop_current_frame() { drop_bookkeeping(); }
    void free_frame_in_progress();
    void queue_frame_buffer(PacketEntry*& holder, std::uint8_t* data, int offset, int length);
    void queue_decode_unit(std::uint32_t frame, bool wants_ack, std::uint64_t now_us);
    void process_first_packet_nals(PacketEntry*& holder, std::uint8_t* payload, int length);
    void flush_queue();
    void request_invalidation(std::uint32_t first, std::uint32_t last) {
        hooks_.request_rfi_range(first, last);
    }
    bool is_h264() const { return (config_.video_format & kVideoFormatMaskH264) != 0; }
    bool is_hevc() const { return (config_.video_format & kVideoFormatMaskH265) != 0; }
    bool nal_format() const { return is_h264() || is_hevc(); }
    int nal_type(const Cursor& c) const;
    bool nal_is(const Cursor& c, int h264, int hevc) const;
    bool nal_is_key_slice(const Cursor& c) const;
    int header_length(std::uint8_t first_byte) const;

    VideoHooks& hooks_;
    DepacketizerConfig config_{};
    BoundedQueue queue_;
    bool queue_ready_ = false;
    bool direct_submit_ = false;

    std::uint32_t next_frame_ = 1;
    std::uint32_t start_frame_ = 0;
    bool waiting_for_good_frame_ = false;
    std::atomic<bool> waiting_for_idr_{true};
    bool waiting_for_rfi_ = false;
    std::uint32_t last_packet_index_ = 0xFFFFFFFFu;
    std::uint64_t first_receive_time_us_ = 0;
    std::uint16_t host_latency_ = 0;
    std::uint64_t frame_receive_time_us_ = 0;
    std::uint64_t frame_presentation_time_us_ = 0;
    std::uint32_t frame_rtp_timestamp_ = 0;
    std::uint16_t last_payload_length_ = 0;
    std::atomic<bool> decoder_idr_guard_{false};
    std::atomic<bool> idr_decoded_{false};
    bool rfi_unusable_ = true;
    BufferEntry* head_ = nullptr;
    BufferEntry* tail_ = nullptr;
    std::int32_t frame_length_ = 0;
    bool frame_is_idr_ = false;
    int consecutive_drops_ = 0;
};

// Bytes of the host's frame header at the start of a frame's first payload.
int frame_header_length(const HostVersion& host, std::uint8_t first_payload_byte);

}  // namespace tessaline::core
