// The video RTP queue: groups each frame's packets into its FEC blocks (up to four), rebuilds
// missing data packets with the Reed-Solomon codec, hands each complete frame's data packets to
// the depacketizer in sequence order, reports frames that cannot be recovered (and predicted
// losses, for speculative invalidation) and sends the frame FEC status. Receive thread only.
#pragma once

#include <cstdint>

#include "core/host_version.h"
#include "video/depacketizer.h"
#include "video/video_packet.h"

namespace tessaline::core {

struct VideoQueueConfig {
    HostVersion host;
    int packet_size = 0;  // the negotiated one, a multiple of 16
};

class VideoQueue {
  public:
    VideoQueue(VideoHooks& hooks, Depacketizer& depacketizer)
        : hooks_(hooks), depacketizer_(depacketizer) {}
    ~VideoQueue() { clear(); }
    VideoQueue(const VideoQueue&) = delete;
    VideoQueue& operator=(const VideoQueue&) = delete;

    void init(const VideoQueueConfig& config);
    // Who owns the packet's buffer (allocated as in video_packet.h) after the call.
    enum class AddResult {
        Kept,      // the queue: it frees the buffer when it is done with it
        Rejected,  // still the caller
    };
    // `now_us` is the packet's receive time (µs, the core's clock): the queue reads no clock.
    [[nodiscard]] AddResult add(std::uint8_t* packet, int length, PacketEntry* entry,
                                std::uint64_t now_us);
    std::uint32_t current_frame() const { return current_frame_; }
    // Frees every packet held.
    void clear();

    // For tests.
    bool multi_fec() const { return multi_fec_; }
    bool speculation_off() const { return out_of_sequence_; }

  private:
    struct List {
        PacketEntry* head = nullptr;
        PacketEntry* tail = nullptr;
        std::uint32_t count = 0;
        void append(PacketEntry* e);
        void unlink(PacketEntry* e);
        void free_all();
    };

    int reconstruct();
    void stage_block();
    void submit_frame();
    void send_fec_status();
    void lose_frame(std::uint32_t frame);
    bool insert_in_sequence(std::uint16_t seq);

    VideoHooks& hooks_;
    Depacketizer& depacketizer_;
    VideoQueueConfig config_{};
    List pending_;
    List completed_;
    std::uint64_t block_receive_time_us_ = 0;
    std::uint64_t now_us_ = 0;  // the receive time of the packet being added
    std::uint16_t lowest_seq_ = 0;
    std::uint16_t highest_seq_ = 0;
    std::uint16_t first_parity_seq_ = 0;
    std::uint32_t data_shards_ = 0;
    std::uint32_t parity_shards_ = 0;
    std::uint32_t received_data_ = 0;
    std::uint32_t received_parity_ = 0;
    std::uint16_t highest_received_ = 0;
    std::uint32_t fec_percentage_ = 0;
    std::uint16_t next_contiguous_ = 0;
    std::uint32_t missing_ = 0;
    bool in_order_ = false;
    bool loss_reported_ = false;
    std::uint32_t current_frame_ = 1;
    bool multi_fec_ = false;
    std::uint8_t current_block_ = 0;
    std::uint8_t last_block_ = 0;
    std::uint64_t last_oos_time_us_ = 0;
    bool out_of_sequence_ = false;
    bool started_ = false;  // a packet has set the expected sequence
};

}  // namespace tessaline::core
