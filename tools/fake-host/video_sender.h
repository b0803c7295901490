// The fake host's video: once the client's first ping names its address, frames of a moving
// test picture are encoded (libx264 or libx265), packetized for the host version with FEC,
// optionally encrypted, thinned by the configured loss and sent at a fixed rate. IDR and
// invalidation requests from the control stream are answered with an IDR frame.
#pragma once

#include <sys/socket.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "host_crypto.h"
#include "video_encoder.h"

namespace pelsar::fakehost {

struct VideoSenderConfig {
    bool enabled = false;  // off: no video is ever sent (pings are still recorded)
    VideoCodec codec = VideoCodec::H264;
    int frames = 300;  // 0: until the host stops
    int send_fps = 120;
    int fec_percentage = 20;
    int max_block_data = 0;  // split frames into FEC blocks of this many data packets (7.1.431+)
    int loss_per_block = 0;
    std::set<std::uint32_t> unrepairable_frames;
    std::uint32_t loss_seed = 1;
    bool withhold_key_frames = false;  // encode as usual but never send an IDR frame
    // Four still colour fields (red, green, blue, white) left to right and one moving black block.
    bool test_card = false;
    bool black = false;  // every picture black (a fault for the tests)
    std::uint16_t first_sequence = 0;
    bool rtp_extension = false;  // set the RTP extension bit on every packet
    // For tests that need every frame through however the client's threads are scheduled: frame
    // n leaves only once n <= answered + paced_window, where the test reports each frame the
    // client took (allow_frames) and a key-frame or invalidation request answers every frame
    // already sent. 0: frames leave at send_fps alone.
    int paced_window = 0;
};

struct SentFrame {
    std::uint32_t frame;
    Bytes access_unit;
    bool idr;
};

struct VideoPing {
    Bytes payload;
};

class VideoSender {
  public:
    struct Offer {
        int width = 0, height = 0, packet_size = 0;
        bool encrypted = false;
    };
    // `offer` reads what the client announced; it is asked once the first ping arrived.
    static tl::expected<std::unique_ptr<VideoSender>, std::string> start(
        VideoSenderConfig config, const std::string& address, std::uint16_t port,
        std::string app_version, Key key, std::function<Offer()> offer);
    ~VideoSender();
    VideoSender(const VideoSender&) = delete;
    VideoSender& operator=(const VideoSender&) = delete;

    std::uint16_t port() const { return port_; }
    void request_idr();
    void request_invalidation(std::uint64_t first, std::uint64_t last);
    // Paced streams: `count` more frames have been answered by the client.
    void allow_frames(int count);
    // Sends a datagram to the client from another socket of this host's address (a stranger).
    bool send_from_stranger(const std::string& address, const Bytes& datagram);

    std::vector<SentFrame> sent_frames() const;
    std::vector<VideoPing> pings() const;
    int frames_sent() const;
    // Packets left out by the configured loss, and frames sent in more than one FEC block.
    int packets_dropped() const;
    int multi_block_frames() const;
    // Requests that arrived after the first frame left.
    int idr_requests() const;
    int invalidations() const;
    std::vector<std::string> faults() const;
    bool done() const { return done_.load(); }

  private:
    VideoSender() = default;
    void run();
    bool wait_for_ping();
    bool wait_for_turn(std::uint32_t frame);
    void answer_sent_frames();
    void drain_pings();
    void record_ping(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from);
    void fault(std::string text);

    VideoSenderConfig config_;
    std::string app_version_;
    Key key_{};
    std::function<Offer()> offer_;
    int socket_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_storage client_{};
    bool client_known_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> idr_wanted_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> sending_{false};

    mutable std::mutex mutex_;
    std::vector<SentFrame> sent_;
    std::vector<VideoPing> pings_;
    std::vector<std::string> faults_;
    int idr_requests_ = 0;
    int dropped_ = 0;
    int multi_block_frames_ = 0;
    int invalidations_ = 0;

    std::mutex pace_mutex_;
    std::condition_variable pace_changed_;
    std::uint32_t answered_ = 0;    // frames the client answered (paced streams)
    std::uint32_t last_frame_ = 0;  // the number of the last frame sent
    std::thread thread_;
};

}  // namespace pelsar::fakehost
