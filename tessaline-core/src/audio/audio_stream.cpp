/*
 * Receives the host's audio datagrams over UDP, puts them through an RTP queue with error
 * correction, and hands them in order to the application's audio callbacks, decrypting where
 * needed. A ping thread keeps sending to the host, a receive thread fills a bounded queue, and a
 * decode thread empties it; all of them work on the one global state. The calls run in the order
 * init, open socket and ping, start, stop, destroy: start needs the queue and socket made earlier,
 * and destroy frees what the joined threads were using.
 */
#include "audio/audio_stream.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/bounded_queue.h"
#include "core/cipher.h"
#include "core/connection.h"
#include "core/core_log.h"
#include "core/platform.h"
#include "core/rtp.h"
#include "core/socket_errors.h"
#include "core/sockets.h"
#include "tessaline/audio_queue/audio_fec_queue.h"

namespace tessaline::core {
namespace {

// Both the room behind each AudioPacket and the most recvfrom may write, so the two must change
// together; a longer datagram is cut to this size.
constexpr int kMaxDatagram = 1400;
// At 5 ms per packet, 30 packets are 150 ms of backlog before queue_for_decoding throws it away.
constexpr int kDecodeQueueBound = 30;
// Also bounds how long a quiet receive thread takes to notice its interruption, and is the step in
// which the wait for the first packet is counted.
constexpr int kReceiveTimeoutMs = 100;
constexpr std::uint32_t kPingIntervalMs = 500;
constexpr int kResyncMs = 500;

// One received datagram and its hand-over link in a single allocation; length 0 is a lost packet.
struct AudioPacket {
    QueueEntry link;
    std::int32_t length = 0;

    // The datagram starts right behind this struct, so a packet must sit at the front of a block
    // with that room; a packet on the stack has no bytes.
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

struct AudioState {
    Socket socket = kInvalidSocket;
    BoundedQueue decode_queue;
    std::unique_ptr<audio::AudioFecQueue> rtp_queue;
    // Zero switches the gap check in decode_packet off, which covers the first packet of a stream.
    std::uint16_t last_decoded_seq = 0;
    std::atomic<bool> first_packet_seen{false};
    // Tells destroy_audio_stream whether there is a ping thread to join; it stays false when the
    // spawn failed.
    bool ping_running = false;
    std::uint32_t iv_base = 0;
    CipherContext* cipher = nullptr;
    PlatformThread ping_thread;
    PlatformThread receive_thread;
    PlatformThread decode_thread;
    // Only the host may feed the stream: its address from the RTSP exchange, and the port its
    // first datagram came from.
    bool host_port_known = false;
    // Only meaningful while host_port_known is set; from_host fills both on the receive thread.
    std::uint16_t host_port = 0;
    // Atomic because audio_foreign_datagrams may read it while the receive thread counts.
    std::atomic<std::uint32_t> foreign{0};
    std::atomic<bool> foreign_logged{false};
};
AudioState g_audio;

AudioPacket* allocate_packet() {
    void* memory = std::malloc(sizeof(AudioPacket) + kMaxDatagram);
    return memory != nullptr ? new (memory) AudioPacket{} : nullptr;
}

void free_packet(AudioPacket* packet) {
    std::free(packet);
}

void free_entries(QueueEntry* entry) {
    while (entry != nullptr) {
        // The link lies inside the packet it leads to, so the next pointer must be read before the
        // packet is freed.
        QueueEntry* next = entry->next;
        free_packet(static_cast<AudioPacket*>(entry->data));
        entry = next;
    }
}

std::uint32_t packet_duration_ms() {
    const std::int32_t ms = connection_state().audio_packet_duration_ms;
    // Falls back to 5 while no duration is set. The result is never 0, which receive_thread relies
    // on when it divides by it.
    return ms > 0 ? static_cast<std::uint32_t>(ms) : 5;
}

void terminate(int code) {
    connection_state().listener.connection_terminated(code);
}

sockaddr_storage host_audio_address() {
    const ConnectionState& st = connection_state();
    sockaddr_storage address = st.host_address;
    const std::uint16_t port = htons(st.audio_port);
    if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = port;
    } else {
        reinterpret_cast<sockaddr_in&>(address).sin_port = port;
    }
    return address;
}

// True for the host's datagrams; anything else is counted and dropped.
bool from_host(const sockaddr_storage& from) {
    AudioState& a = g_audio;
    // The address is compared on every datagram, the port only once one is known. The first
    // datagram from the host's address fixes the port, and later ones from another port count as
    // foreign.
    if (!same_ip_address(from, connection_state().host_address) ||
        (a.host_port_known && address_port(from) != a.host_port)) {
        a.foreign.fetch_add(1);
        log_foreign_sender("audio", from, a.foreign_logged);
        return false;
    }
    if (!a.host_port_known) {
        a.host_port_known = true;
        a.host_port = address_port(from);
    }
    return true;
}

void ping_thread(void*) {
    AudioState& a = g_audio;
    const ConnectionState& st = connection_state();
    const sockaddr_storage target = host_audio_address();
    const socklen_t length = st.host_address_length;
    // A zero first byte means the host gave no payload, which selects the bare 4-byte ping.
    const bool payload = st.audio_ping_payload[0] != 0;
    std::uint32_t counter = 0;
    while (!is_thread_interrupted(a.ping_thread)) {
        std::uint8_t ping[20];
        std::size_t size;
        if (payload) {
            ++counter;
            std::memcpy(ping, st.audio_ping_payload, 16);
            // The counter follows the 16 payload bytes, most significant byte first, and starts at
            // 1: ping 258 ends in 0, 0, 1, 2.
            ping[16] = static_cast<std::uint8_t>(counter >> 24);
            ping[17] = static_cast<std::uint8_t>(counter >> 16);
            ping[18] = static_cast<std::uint8_t>(counter >> 8);
            ping[19] = static_cast<std::uint8_t>(counter);
            size = 20;
        } else {
            std::memcpy(ping, "PING", 4);
            size = 4;
        }
        // A lost ping is made good by the next one.
        (void)::sendto(a.socket, ping, size, MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&target), length);
        interruptible_sleep(a.ping_thread, kPingIntervalMs);
    }
}

enum class Receive { Datagram, TimedOut, Failed };

// One datagram with its sender. The socket's receive time-out makes a quiet period a time-out.
Receive receive_datagram(std::uint8_t* buffer, int& length, sockaddr_storage& from) {
    for (;;) {
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(g_audio.socket, buffer, kMaxDatagram, 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n >= 0) {
            length = static_cast<int>(n);
            return Receive::Datagram;
        }
        const int error = capture_socket_error();
        // An ICMP error from an earlier ping says nothing about the next datagram.
        if (error == kWsaEconnreset || error == kWsaEconnrefused) continue;
        // An interrupted call is reported as a time-out too, so the receive thread gets back to
        // its interruption check instead of ending the connection.
        if (error == kWsaEwouldblock || error == kWsaEintr || error == kWsaEtimedout)
            return Receive::TimedOut;
        return Receive::Failed;
    }
}

// False when the queue was shut down: the receive thread ends.
bool queue_for_decoding(AudioPacket* packet) {
    AudioState& a = g_audio;
    for (;;) {
        // The queue links the packet through its own link member. On success the packet belongs to
        // the decode thread; on shutdown it is freed here, so the caller must not touch it after
        // either result.
        const int result = a.decode_queue.offer(packet, &packet->link);
        if (result == kQueueOk) return true;
        if (result == kQueueBoundReached) {
            // The decoder fell behind: its backlog is stale audio, so it goes rather than the
            // receiver blocking.
            core_log("Audio packet queue overflow\n");
            free_entries(a.decode_queue.take_all());
            continue;
        }
        free_packet(packet);
        return false;
    }
}

void receive_thread(void*) {
    AudioState& a = g_audio;
    const std::uint32_t duration = packet_duration_ms();
    // The packets to skip at the start, so playback begins near live: 500 ms at 5 ms each are 100
    // packets, at 10 ms each 50.
    int resync = kResyncMs / static_cast<int>(duration);
    const int initial_resync = resync;
    int waited_ms = 0;
    set_receive_timeout(a.socket, kReceiveTimeoutMs);

    AudioPacket* packet = nullptr;
    while (!is_thread_interrupted(a.receive_thread)) {
        // A packet that was not handed over is used again for the next datagram; only a delivered
        // one leaves the pointer null and needs a new allocation.
        if (packet == nullptr && (packet = allocate_packet()) == nullptr) {
            core_log("Audio Receive: malloc() failed\n");
            terminate(-1);
            return;
        }
        int length = 0;
        sockaddr_storage from{};
        const Receive result = receive_datagram(packet->bytes(), length, from);
        if (result == Receive::Failed) {
            const int error = last_socket_error();
            core_log("Audio Receive: recvUdpSocket() failed: %d\n", error);
            free_packet(packet);
            terminate(error != 0 ? error : -1);
            return;
        }
        if (result == Receive::TimedOut) {
            if (!a.first_packet_seen.load()) {
                waited_ms += kReceiveTimeoutMs;
            } else {
                resync = 0;  // the host paused: what comes next is live audio
            }
            continue;
        }
        // The length check comes before any header byte is read, and keeps payload_length in
        // decode_packet from going negative.
        if (!from_host(from) || length < audio::kRtpHeaderSize) continue;
        if (!a.first_packet_seen.exchange(true)) {
            core_log("Received first audio packet after %d ms\n", waited_ms);
            core_log("Initial audio resync period: %d milliseconds\n",
                     initial_resync * static_cast<int>(duration));
        }
        std::uint8_t* rtp = packet->bytes();
        if (resync > 0) {
            // Other payload types are skipped as well but not counted, since only data packets
            // carry playing time.
            if (rtp[1] == audio::kAudioDataPayloadType) --resync;
            continue;
        }
        // decode_packet copies the sequence number out without swapping it, so the header must be
        // in host order from here on.
        rtp_header_to_host_order(rtp);
        switch (a.rtp_queue->add(rtp, length)) {
            case audio::AddResult::Deliver:
                packet->length = length;
                // No free on this return: queue_for_decoding has already released the packet.
                if (!queue_for_decoding(packet)) return;
                packet = nullptr;
                break;
            case audio::AddResult::Ready:
                for (;;) {
                    int queued_length = 0;
                    audio::QueuedPacket queued =
                        a.rtp_queue->next(sizeof(AudioPacket), queued_length);
                    if (!queued) break;
                    auto* ready = new (queued.release()) AudioPacket{};
                    ready->length = queued_length;
                    if (!queue_for_decoding(ready)) {
                        // The refused ready packet is already gone, but the receive buffer is
                        // still owned here.
                        free_packet(packet);
                        return;
                    }
                }
                break;
            case audio::AddResult::Keep:
                break;
        }
    }
    free_packet(packet);
}

void decode_packet(AudioPacket& packet) {
    AudioState& a = g_audio;
    ConnectionState& st = connection_state();
    if (packet.length == 0) {
        // Null data with length 0 tells the application that a packet is missing. The last
        // sequence number stays put, so the next real packet logs the gap.
        st.audio.decode_and_play_sample(nullptr, 0);
        return;
    }
    std::uint8_t* rtp = packet.bytes();
    std::uint16_t seq;
    std::memcpy(&seq, rtp + 2, 2);
    // The cast makes the expected number wrap: after 65535 comes 0, not 65536.
    if (a.last_decoded_seq != 0 && seq != static_cast<std::uint16_t>(a.last_decoded_seq + 1)) {
        core_log("Network dropped audio data (expected %d, but received %d)\n",
                 static_cast<int>(static_cast<std::uint16_t>(a.last_decoded_seq + 1)),
                 static_cast<int>(seq));
    }
    a.last_decoded_seq = seq;

    std::uint8_t* payload = rtp + audio::kRtpHeaderSize;
    const int payload_length = packet.length - audio::kRtpHeaderSize;
    if (!st.audio_encrypted) {
        st.audio.decode_and_play_sample(reinterpret_cast<char*>(payload), payload_length);
        return;
    }
    // Each packet is its own CBC message: the IV counts with the sequence number from the key id.
    std::uint8_t iv[16] = {};
    // With a base of 256, sequence number 5 gives 261, so the IV begins 0, 0, 1, 5 and its other
    // twelve bytes stay zero. The sum wraps at 32 bits.
    const std::uint32_t counter = a.iv_base + seq;
    iv[0] = static_cast<std::uint8_t>(counter >> 24);
    iv[1] = static_cast<std::uint8_t>(counter >> 16);
    iv[2] = static_cast<std::uint8_t>(counter >> 8);
    iv[3] = static_cast<std::uint8_t>(counter);
    // One cipher block more than the largest datagram, as room for the decryption output.
    std::uint8_t plain[kMaxDatagram + 16];
    int plain_length = 0;
    if (!cipher_decrypt(a.cipher, kAes128Cbc, kCipherReset | kCipherFinish,
                        st.config.remote_input_aes_key, 16, iv, 16, nullptr, 0, payload,
                        payload_length, plain, &plain_length)) {
        core_log("Failed to decrypt audio packet (sequence number: %u)\n",
                 static_cast<unsigned>(seq));
        return;
    }
    st.audio.decode_and_play_sample(reinterpret_cast<char*>(plain), plain_length);
}

void decode_thread(void*) {
    AudioState& a = g_audio;
    while (!is_thread_interrupted(a.decode_thread)) {
        void* data = nullptr;
        // Any other result, such as after the shutdown in stop_audio_stream, ends the thread; an
        // interruption alone is only seen between packets.
        if (a.decode_queue.wait(&data) != kQueueOk) return;
        auto* packet = static_cast<AudioPacket*>(data);
        decode_packet(*packet);
        free_packet(packet);
    }
}

}  // namespace

int init_audio_stream() {
    AudioState& a = g_audio;
    const ConnectionState& st = connection_state();
    a.decode_queue.init(kDecodeQueueBound);
    audio::AudioQueueConfig config;
    config.host_major = st.host_version.major;
    config.host_minor = st.host_version.minor;
    config.host_patch = st.host_version.patch;
    config.packet_duration_ms = packet_duration_ms();
    config.micros_now = micros_now;
    config.log = core_log;
    // Made with the duration known at this point; start_audio_stream sets it again before the
    // receive thread exists.
    a.rtp_queue = std::make_unique<audio::AudioFecQueue>(config);
    a.last_decoded_seq = 0;
    a.first_packet_seen.store(false);
    a.ping_running = false;
    a.host_port_known = false;
    a.host_port = 0;
    a.foreign.store(0);
    a.foreign_logged.store(false);
    a.cipher = cipher_create();
    const std::uint8_t* iv = st.config.remote_input_aes_iv;
    // The first four IV bytes, most significant first, form the base that decode_packet adds each
    // sequence number to.
    a.iv_base =
        std::uint32_t{iv[0]} << 24 | std::uint32_t{iv[1]} << 16 | std::uint32_t{iv[2]} << 8 | iv[3];
    return 0;
}

int open_audio_socket_and_ping() {
    AudioState& a = g_audio;
    const ConnectionState& st = connection_state();
    a.socket =
        open_udp_socket(st.host_address.ss_family, &st.local_address, st.local_address_length, 0);
    if (a.socket == kInvalidSocket) {
        const int error = last_socket_error();
        return error != 0 ? error : -1;
    }
    if (const int error = spawn_named_thread("AudioPing", ping_thread, nullptr, a.ping_thread);
        error != 0) {
        // The socket stays open on this path; destroy_audio_stream closes it and skips the join,
        // as ping_running is still false.
        return error;
    }
    a.ping_running = true;
    return 0;
}

int start_audio_stream() {
    AudioState& a = g_audio;
    ConnectionState& st = connection_state();
    // The offer settled the packet duration after the queue was made.
    a.rtp_queue->set_packet_duration(packet_duration_ms());
    OpusMultistreamConfig opus =
        st.audio_high_quality ? st.high_quality_opus_config : st.opus_config;
    // 48 samples per millisecond at 48 kHz, so 5 ms give 240. The change is made on a local copy
    // and leaves the stored configuration alone.
    opus.samples_per_frame = 48 * static_cast<std::int32_t>(packet_duration_ms());
    const int error = st.audio.init(st.config.audio_configuration, &opus,
                                    st.arguments.audio_context, st.arguments.audio_flags);
    if (error != 0) return error;
    // The application's audio must be started before the threads, since the decode thread may
    // deliver a sample at once.
    st.audio.start();
    int thread_error = spawn_named_thread("AudioRecv", receive_thread, nullptr, a.receive_thread);
    if (thread_error == 0) {
        thread_error = spawn_named_thread("AudioDec", decode_thread, nullptr, a.decode_thread);
        if (thread_error != 0) {
            interrupt_thread(a.receive_thread);
            // The receive thread has to be gone before the application's audio is cleaned up and
            // the caller sees the failure.
            join_thread(a.receive_thread);
        }
    }
    if (thread_error != 0) {
        // The socket stays for the clean-up stage, which retires the ping thread that uses it.
        st.audio.stop();
        st.audio.cleanup();
    }
    return thread_error;
}

void stop_audio_stream() {
    AudioState& a = g_audio;
    const ConnectionState& st = connection_state();
    if (!a.first_packet_seen.load())
        core_log("No audio traffic was ever received from the host!\n");
    st.audio.stop();
    interrupt_thread(a.receive_thread);
    // Wakes a decode thread waiting on an empty queue and makes later offers fail; without it the
    // join below could wait forever.
    a.decode_queue.shutdown();
    interrupt_thread(a.decode_thread);
    join_thread(a.receive_thread);
    join_thread(a.decode_thread);
    if (const std::uint32_t foreign = a.foreign.load(); foreign != 0) {
        core_log("Dropped %u audio datagrams from senders other than the host\n", foreign);
    }
    // Comes after both joins, because the decode thread calls into the application's audio until
    // it ends.
    st.audio.cleanup();
}

void destroy_audio_stream() {
    AudioState& a = g_audio;
    if (a.socket != kInvalidSocket) {
        if (a.ping_running) {
            interrupt_thread(a.ping_thread);
            // The ping thread sends on this socket, so it must end before the close; otherwise it
            // could write to a descriptor number already reused.
            join_thread(a.ping_thread);
            a.ping_running = false;
        }
        close_socket(a.socket);
        a.socket = kInvalidSocket;
    }
    cipher_destroy(a.cipher);
    a.cipher = nullptr;
    // Frees the packets that were queued but never decoded. Both stream threads must have ended by
    // now, since they use this queue and the cipher.
    free_entries(a.decode_queue.destroy());
    a.rtp_queue.reset();
}

std::uint32_t audio_foreign_datagrams() {
    return g_audio.foreign.load();
}

}  // namespace tessaline::core
