/*
 * Reads video datagrams in batches and feeds the host's to the RTP queue. receive() fills empty
 * slots with buffers, waits, reads up to kBatch datagrams and passes those that from_host()
 * accepts to handle(), which opens encrypted ones into the packet buffer and hands the packet on.
 * A packet buffer changes owner only when the queue answers Kept; otherwise its slot reuses it for
 * the next batch. init() has to run first, because the packet size it stores sets the size of
 * every buffer.
 */
#include "video/receive_path.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/core_log.h"
#include "core/platform.h"
#include "core/rtp.h"
#include "core/socket_errors.h"

namespace tessaline::core {
namespace {

// The IV is bytes 0 to 11, the frame number 12 to 15 and the tag 16 to 31, so the ciphertext
// starts at byte 32.
constexpr int kEncryptionHeader = 32;  // IV, frame number, tag

}  // namespace

VideoReceivePath::~VideoReceivePath() {
    release_buffers();
    cipher_destroy(cipher_);
}

void VideoReceivePath::release_buffers() {
    for (int i = 0; i < kBatch; ++i) {
        std::free(packets_[i]);
        std::free(wire_[i]);
        packets_[i] = wire_[i] = nullptr;
    }
}

void VideoReceivePath::init(const ReceivePathConfig& config, const DepacketizerConfig& depacketizer,
                            const VideoQueueConfig& queue) {
    // Buffers left from an earlier run were sized for the old packet_size, so they go before
    // config_ changes. The cipher context does not depend on it and is kept.
    release_buffers();
    config_ = config;
    depacketizer_.init(depacketizer);
    queue_.init(queue);
    if (cipher_ == nullptr) cipher_ = cipher_create();
    host_port_ = 0;
    foreign_.store(0);
    foreign_logged_.store(false);
    undecryptable_.store(0);
}

bool VideoReceivePath::from_host(const sockaddr_storage& source) {
    if (!same_ip_address(source, config_.host)) return false;
    const std::uint16_t port = address_port(source);
    // Port 0 means not learnt yet. The first datagram from the host's address fixes the port, and
    // other ports of that address are refused until init() clears it.
    if (host_port_ == 0) host_port_ = port;
    return port == host_port_;
}

VideoQueue::AddResult VideoReceivePath::handle(std::uint8_t* packet, const std::uint8_t* wire,
                                               int length) {
    if (length < (config_.encrypted ? kEncryptionHeader + 12 : 12))
        return VideoQueue::AddResult::Rejected;
    if (config_.encrypted) {
        const std::uint32_t frame = read_le32(wire + 12);
        // The frame number travels outside the ciphertext, so a stale frame is turned away without
        // the cost of decrypting it. With the queue at frame 40, frame 39 stops here and 40 goes
        // on.
        if (frame != 0 && frame < queue_.current_frame()) return VideoQueue::AddResult::Rejected;
        int plain_length = 0;
        // The plaintext goes into the packet buffer, which has room for a queue entry behind it.
        // The wire buffer never leaves its slot.
        if (cipher_ == nullptr ||
            !cipher_decrypt(cipher_, kAes128Gcm, 0, config_.key, 16, wire, 12, wire + 16, 16,
                            wire + kEncryptionHeader, length - kEncryptionHeader, packet,
                            &plain_length)) {
            core_log("Failed to decrypt video packet!\n");
            undecryptable_.fetch_add(1);
            return VideoQueue::AddResult::Rejected;
        }
        length = plain_length;
        if (length < 12) return VideoQueue::AddResult::Rejected;
    }
    // The queue copies the sequence number and timestamp out as native integers, so the swap must
    // come before add().
    rtp_header_to_host_order(packet);
    return queue_.add(packet, length, entry_of(packet, config_.packet_size), micros_now());
}

ReceiveResult VideoReceivePath::receive(Socket socket, bool wait_with_poll) {
    const int capacity = static_cast<int>(datagram_capacity(config_.packet_size));
    // The limit ends where the PacketEntry begins, so a long datagram is cut instead of running
    // into it. A packet_size of 1024 gives 1040 bytes in the clear and 1072 encrypted.
    const int receive_size = capacity + (config_.encrypted ? kEncryptionHeader : 0);
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        // A slot is empty on the first call or after the queue kept its buffer. If an allocation
        // fails, the slots already filled stay for the next call.
        if (packets_[i] == nullptr) {
            packets_[i] = allocate_packet(config_.packet_size);
            if (packets_[i] == nullptr) return {ReceiveResult::kNoMemory, 0};
        }
        if (config_.encrypted && wire_[i] == nullptr) {
            wire_[i] =
                static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(receive_size)));
            if (wire_[i] == nullptr) return {ReceiveResult::kNoMemory, 0};
        }
        vectors[i] = {config_.encrypted ? wire_[i] : packets_[i],
                      static_cast<std::size_t>(receive_size)};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &sources_[i];
        messages[i].msg_hdr.msg_namelen = sizeof sources_[i];
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    if (wait_with_poll) {
        PollRecord record{socket, kPollWantRead, 0};
        const int ready = poll_sockets(&record, 1, 100);
        if (ready == 0) return {ReceiveResult::kTimeout, 0};
        if (ready < 0) return {ReceiveResult::kError, 0};
    }
    int count;
    // MSG_WAITFORONE blocks for the first datagram at most and then takes what is already there.
    // After a poll even that first wait is turned off.
    do {
        count = ::recvmmsg(socket, messages, kBatch,
                           MSG_WAITFORONE | (wait_with_poll ? MSG_DONTWAIT : 0), nullptr);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        const int error = capture_socket_error();
        if (error == kWsaEwouldblock || error == kWsaEtimedout || error == kWsaEconnrefused ||
            error == kWsaEconnreset) {
            return {ReceiveResult::kTimeout, 0};
        }
        return {ReceiveResult::kError, 0};
    }
    int accepted = 0;
    for (int i = 0; i < count; ++i) {
        if (!from_host(sources_[i])) {
            foreign_.fetch_add(1);
            log_foreign_sender("video", sources_[i], foreign_logged_);
            continue;
        }
        // Counted before handle(), so rejected datagrams of the host are included, while a batch
        // of foreign ones gives kData with 0.
        ++accepted;
        const int length = static_cast<int>(messages[i].msg_len);
        // When the queue keeps the packet, a fresh buffer takes its slot on the next receive.
        if (handle(packets_[i], wire_[i], length) == VideoQueue::AddResult::Kept)
            packets_[i] = nullptr;
    }
    return {ReceiveResult::kData, accepted};
}

}  // namespace tessaline::core
