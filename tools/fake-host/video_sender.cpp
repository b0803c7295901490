/*
 * Runs a fake host's video stream on a thread of its own over a loopback UDP socket. The thread
 * waits for a valid ping to learn the client's address, asks for the offer, then encodes,
 * packetizes and sends frames at a fixed rate, and afterwards goes on collecting pings until told
 * to stop. Other threads request key frames, release paced frames and read results. mutex_ guards
 * the records and the client address, pace_mutex_ the pacing counters, and atomics carry the
 * flags; the code never holds both mutexes at once.
 */
#include "video_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/thread.h"
#include "video_packetizer.h"

namespace pelsar::fakehost {
namespace {

// Sixteen characters; the terminating zero is not part of what is compared.
constexpr char kPingPayload[] = "VIDEOPINGPAYLOAD";

// The port goes both ways: 0 lets the system choose, and the port really bound is written back.
tl::expected<int, std::string> bound_udp(const std::string& address, std::uint16_t& port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        (ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
        return tl::unexpected("the fake host binds loopback only: " + address);
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return tl::unexpected(std::string("socket: ") + std::strerror(errno));
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // Saved before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(s);
        return tl::unexpected("bind " + address + ":" + std::to_string(port) +
                              " (UDP, video): " + why);
    }
    socklen_t length = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length);
    port = ntohs(sa.sin_port);
    return s;
}

}  // namespace

tl::expected<std::unique_ptr<VideoSender>, std::string> VideoSender::start(
    VideoSenderConfig config, const std::string& address, std::uint16_t port,
    std::string app_version, Key key, std::function<Offer()> offer) {
    std::unique_ptr<VideoSender> sender(new VideoSender);
    sender->config_ = std::move(config);
    sender->app_version_ = std::move(app_version);
    sender->key_ = key;
    sender->offer_ = std::move(offer);
    // Binding comes before the thread starts, so a port conflict is returned to the caller rather
    // than recorded as a fault, and port() is valid as soon as start returns.
    auto s = bound_udp(address, port);
    if (!s) return tl::unexpected(s.error());
    sender->socket_ = *s;
    sender->port_ = port;
    VideoSender* self = sender.get();
    // The thread reads the fields without a lock, so all of them are set by now. The raw pointer
    // stays valid because the object lives on the heap and its destructor joins the thread.
    sender->thread_ = std::thread([self] { self->run(); });
    return sender;
}

VideoSender::~VideoSender() {
    // The flag is set first, then the pacing mutex is taken and released. A thread that had just
    // tested the flag is by then really waiting, so the notification cannot slip in between its
    // test and its sleep.
    stopping_.store(true);
    { std::lock_guard lock(pace_mutex_); }
    pace_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Only after the join, as the thread polls and sends on this socket until it ends.
    if (socket_ >= 0) ::close(socket_);
}

// Takes mutex_, which is not recursive, so callers must not hold it.
void VideoSender::fault(std::string text) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(text));
}

void VideoSender::allow_frames(int count) {
    {
        std::lock_guard lock(pace_mutex_);
        // A negative count is treated as zero, since the cast would otherwise turn it into a huge
        // allowance.
        answered_ += static_cast<std::uint32_t>(std::max(count, 0));
    }
    pace_changed_.notify_all();
}

// A client that asks for recovery has given up on everything sent so far.
void VideoSender::answer_sent_frames() {
    {
        std::lock_guard lock(pace_mutex_);
        // Taking the maximum keeps the counter from going back when the client has already
        // answered more.
        answered_ = std::max(answered_, last_frame_);
    }
    pace_changed_.notify_all();
}

// Blocks until the frame is within the window, and returns false only when the sender is stopping.
// With a window of 2 and nothing answered, frames 1 and 2 pass and frame 3 waits for the first
// answer.
bool VideoSender::wait_for_turn(std::uint32_t frame) {
    if (config_.paced_window <= 0) return true;
    const auto window = static_cast<std::uint32_t>(config_.paced_window);
    std::unique_lock lock(pace_mutex_);
    pace_changed_.wait(lock, [&] { return stopping_.load() || frame <= answered_ + window; });
    return !stopping_.load();
}

void VideoSender::request_idr() {
    // Set before the pacing wait is released, so a frame woken by this request already finds it
    // and is encoded as an IDR frame. Several requests before the next frame are met by one IDR
    // frame, yet each is counted.
    idr_wanted_.store(true);
    answer_sent_frames();
    if (!sending_.load()) return;
    std::lock_guard lock(mutex_);
    ++idr_requests_;
}

void VideoSender::request_invalidation(std::uint64_t, std::uint64_t) {
    // This host cannot re-reference its encoder: an IDR frame answers every invalidation.
    idr_wanted_.store(true);
    answer_sent_frames();
    if (!sending_.load()) return;
    std::lock_guard lock(mutex_);
    ++invalidations_;
}

// Returns a copy made under the lock, as the sending thread may be appending at the same time; the
// other getters lock for the same reason.
std::vector<SentFrame> VideoSender::sent_frames() const {
    std::lock_guard lock(mutex_);
    return sent_;
}
std::vector<VideoPing> VideoSender::pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
}
int VideoSender::frames_sent() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(sent_.size());
}
int VideoSender::packets_dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}
int VideoSender::multi_block_frames() const {
    std::lock_guard lock(mutex_);
    return multi_block_frames_;
}
int VideoSender::idr_requests() const {
    std::lock_guard lock(mutex_);
    return idr_requests_;
}
int VideoSender::invalidations() const {
    std::lock_guard lock(mutex_);
    return invalidations_;
}
std::vector<std::string> VideoSender::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

void VideoSender::record_ping(const std::uint8_t* data, std::size_t size,
                              const sockaddr_storage& from) {
    const bool plain = size == 4 && std::memcmp(data, "PING", 4) == 0;
    // The last four of the twenty bytes are not checked, but they are kept in the record.
    const bool with_payload = size == 20 && std::memcmp(data, kPingPayload, 16) == 0;
    // Handled before the lock is taken, because fault locks the same mutex.
    if (!plain && !with_payload)
        return fault("video: unexpected ping of " + std::to_string(size) + " bytes");
    std::lock_guard lock(mutex_);
    pings_.push_back({Bytes(data, data + size)});
    // Each valid ping replaces the address, so frames follow a client whose port changes.
    client_ = from;
    client_known_ = true;
}

bool VideoSender::wait_for_ping() {
    while (!stopping_.load()) {
        pollfd fd{socket_, POLLIN, 0};
        // The 20 ms limit bounds how long a stop request can go unnoticed.
        if (::poll(&fd, 1, 20) <= 0) continue;
        drain_pings();
        std::lock_guard lock(mutex_);
        // An unexpected datagram also wakes the poll but leaves this false, so the wait goes on.
        if (client_known_) return true;
    }
    return false;
}

void VideoSender::drain_pings() {
    for (;;) {
        std::uint8_t buffer[64];
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        // Normally reached when the queue is empty, since the call does not block. A zero-length
        // datagram gives 0 and is passed on as an unexpected ping; one longer than the buffer is
        // cut to 64 bytes and rejected too.
        if (n < 0) return;
        record_ping(buffer, static_cast<std::size_t>(n), from);
    }
}

bool VideoSender::send_from_stranger(const std::string& address, const Bytes& datagram) {
    // Port 0 gives this socket a port of its own, so the client sees a different source from the
    // stream's.
    std::uint16_t port = 0;
    auto s = bound_udp(address, port);
    if (!s) return false;
    sockaddr_storage to;
    {
        std::lock_guard lock(mutex_);
        if (!client_known_) {
            ::close(*s);
            return false;
        }
        // Copied so that the lock is not held during the send.
        to = client_;
    }
    const ssize_t n = ::sendto(*s, datagram.data(), datagram.size(), 0,
                               reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
    ::close(*s);
    return n == static_cast<ssize_t>(datagram.size());
}

void VideoSender::run() {
    pelsar::set_current_thread_name("FakeHostVideo");
    if (!wait_for_ping()) return;
    if (!config_.enabled) {
        // Pings are still read and recorded, but neither the offer nor the encoder is touched.
        while (!stopping_.load()) {
            pollfd fd{socket_, POLLIN, 0};
            if (::poll(&fd, 1, 20) > 0) drain_pings();
        }
        return;
    }
    const Offer offer = offer_();
    if (offer.packet_size <= 0 || offer.width <= 0 || offer.height <= 0)
        return fault("video: no usable offer");
    int major = 0, minor = 0, patch = 0, fourth = 0;
    // Parts missing from the text stay 0. A version such as 7.1.431.-1 has a negative fourth part
    // and selects the sunshine form of the frame header.
    std::sscanf(app_version_.c_str(), "%d.%d.%d.%d", &major, &minor, &patch, &fourth);
    PacketizerConfig pc;
    pc.major = major;
    pc.minor = minor;
    pc.patch = patch;
    pc.sunshine = fourth < 0;
    pc.packet_size = offer.packet_size;
    pc.fec_percentage = config_.fec_percentage;
    pc.max_block_data = config_.max_block_data;
    pc.fps = config_.send_fps;
    pc.encrypt = offer.encrypted;
    pc.key = key_;
    pc.first_sequence = config_.first_sequence;
    pc.loss_per_block = config_.loss_per_block;
    pc.unrepairable_frames = config_.unrepairable_frames;
    pc.loss_seed = config_.loss_seed;
    pc.rtp_extension = config_.rtp_extension;
    VideoPacketizer packetizer(pc);
    auto encoder =
        VideoEncoder::open(config_.codec, offer.width, offer.height, config_.send_fps, 2000,
                           config_.black       ? VideoPicture::Black
                           : config_.test_card ? VideoPicture::TestCard
                                               : VideoPicture::Moving);
    if (!encoder) return fault("video: " + encoder.error());

    // At 120 frames per second this is 8333333 ns.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / config_.send_fps);
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t frame = 1;
         !stopping_.load() &&
         (config_.frames == 0 || frame <= static_cast<std::uint32_t>(config_.frames));
         ++frame) {
        if (!wait_for_turn(frame)) break;
        // The exchange clears the request in one step, so one that arrives during encoding is kept
        // for the next frame. For frame 1 it is not evaluated, and an earlier request stays
        // pending until frame 2.
        const bool force = frame == 1 || idr_wanted_.exchange(false);
        auto encoded = (*encoder)->encode(static_cast<int>(frame), force);
        if (!encoded) return fault("video: " + encoded.error());
        drain_pings();
        // A withheld key frame is neither packetized nor recorded, so it leaves no gap in the
        // sequence numbers, but its frame number is used up and still counts for pacing.
        if (!(config_.withhold_key_frames && encoded->idr)) {
            const PacketizedFrame packets =
                packetizer.packetize(frame, encoded->access_unit, encoded->idr);
            // On record before its first datagram leaves: the client may decode the frame, and
            // the test compare it, before this thread runs again.
            sockaddr_storage to;
            {
                std::lock_guard lock(mutex_);
                to = client_;
                dropped_ += packets.dropped;
                multi_block_frames_ += packets.blocks > 1 ? 1 : 0;
                sent_.push_back({frame, std::move(encoded->access_unit), encoded->idr});
            }
            for (const Bytes& d : packets.datagrams) {
                ::sendto(socket_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(sockaddr_in));
            }
        }
        {
            std::lock_guard lock(pace_mutex_);
            // Written after the datagrams have gone, so a recovery request that arrives during
            // sending answers only the earlier frames.
            last_frame_ = frame;
        }
        sending_.store(true);
        // Deadlines advance from the previous deadline, not from now, so encoding time does not
        // slow the rate. After a stall the overdue frames follow without sleeping until the
        // schedule is met again.
        next += period;
        std::this_thread::sleep_until(next);
    }
    // Reached when the frame limit is met or the loop is stopped; the fault returns above leave it
    // false.
    done_.store(true);
    while (!stopping_.load()) {
        pollfd fd{socket_, POLLIN, 0};
        if (::poll(&fd, 1, 20) > 0) drain_pings();
    }
}

}  // namespace pelsar::fakehost
