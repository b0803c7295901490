// The receive side of the video stream up to the RTP queue: datagrams are read in batches
// straight into packet buffers that carry their own queue entry, datagrams from anyone but the
// host are dropped and counted, encrypted ones are opened (unless their frame is already behind
// the queue), the RTP fields are put in host order and the packet goes to the queue.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <atomic>
#include <cstdint>

#include "core/cipher.h"
#include "core/sockets.h"
#include "video/depacketizer.h"
#include "video/video_queue.h"

namespace tessaline::core {

struct ReceivePathConfig {
    int packet_size = 0;
    bool encrypted = false;
    std::uint8_t key[16]{};
    sockaddr_storage host{};  // datagrams are taken from this address only
};

struct ReceiveResult {
    enum Status { kData, kTimeout, kError, kNoMemory } status;
    int datagrams;  // accepted from the host, short ones included
};

class VideoReceivePath {
  public:
    static constexpr int kBatch = 32;

    explicit VideoReceivePath(VideoHooks& hooks)
        : depacketizer_(hooks), queue_(hooks, depacketizer_) {}
    ~VideoReceivePath();
    VideoReceivePath(const VideoReceivePath&) = delete;
    VideoReceivePath& operator=(const VideoReceivePath&) = delete;

    void init(const ReceivePathConfig& config, const DepacketizerConfig& depacketizer,
              const VideoQueueConfig& queue);
    // One wait of up to the socket's receive time-out (or 100 ms of polling), then every
    // datagram of the batch handled.
    ReceiveResult receive(Socket socket, bool wait_with_poll);
    // Handles one datagram already in a packet buffer (or, encrypted, in `wire`); says whether
    // the queue kept the packet buffer.
    [[nodiscard]] VideoQueue::AddResult handle(std::uint8_t* packet, const std::uint8_t* wire,
                                               int length);
    void release_buffers();

    Depacketizer& depacketizer() { return depacketizer_; }
    VideoQueue& queue() { return queue_; }
    std::uint64_t foreign_datagrams() const { return foreign_.load(); }
    std::uint64_t undecryptable_datagrams() const { return undecryptable_.load(); }

  private:
    bool from_host(const sockaddr_storage& source);

    Depacketizer depacketizer_;
    VideoQueue queue_;
    ReceivePathConfig config_{};
    CipherContext* cipher_ = nullptr;
    std::uint8_t* packets_[kBatch]{};
    std::uint8_t* wire_[kBatch]{};  // ciphertext buffers when encrypted
    sockaddr_storage sources_[kBatch]{};
    std::uint16_t host_port_ = 0;  // learnt from the first datagram of the host's address
    std::atomic<std::uint64_t> foreign_{0};
    std::atomic<bool> foreign_logged_{false};
    std::atomic<std::uint64_t> undecryptable_{0};
};

}  // namespace tessaline::core
