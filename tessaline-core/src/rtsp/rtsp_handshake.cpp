/*
 * Runs the RTSP conversation with the host from OPTIONS to PLAY and stores what it learns in the
 * shared connection state. rtsp_handshake resets g_hs, opens ENet if the host version needs it and
 * calls run_exchange, whose steps go through exchange and rtsp_transact to either ENet or TCP. TCP
 * opens a new connection for each request and seals it with AES-GCM when the session address asks
 * for that. The order of steps matters, since later requests carry the session id from the audio
 * SETUP reply. g_hs is one unguarded global, so handshakes must not overlap.
 */
#include "rtsp/rtsp_handshake.h"

#include <enet/enet.h>
#include <sys/socket.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "control/enet_service.h"
#include "core/cipher.h"
#include "core/connection.h"
#include "core/core_log.h"
#include "core/platform.h"
#include "core/socket_errors.h"
#include "core/sockets.h"
#include "rtsp/describe.h"
#include "rtsp/reply_fields.h"
#include "rtsp/sdp_offer.h"

namespace tessaline::core {
namespace {

// Upper limit for one reply on either transport, so a host that keeps sending cannot grow the
// buffer without end.
constexpr std::size_t kMaxReply = 1024 * 1024;
constexpr std::size_t kReadStep = 16 * 1024;
// 21 attempts have 20 pauses of 500 ms between them, so a refusing host gets about 10 seconds plus
// the time of the attempts themselves.
constexpr int kConnectAttempts = 21;
constexpr std::uint32_t kReplyWaitMs = 15000;
constexpr const char* kEpoch = "Thu, 01 Jan 1970 00:00:00 GMT";

// Process-wide and never reset: the first encrypted request of the process carries 1.
std::atomic<std::uint32_t> g_encrypted_counter{0};

// State of a single run, used by nearly all helpers here. session stays empty until the audio
// SETUP reply, and host and peer are set only when enet is true. The cipher contexts and the ENet
// host are owned here and released by finish.
struct Handshake {
    bool enet = false;
    bool encrypted = false;
    int cseq = 1;
    std::optional<std::string> session;
    std::string target_url;
    std::string url_host;
    int client_version = 14;
    std::string control_id;
    CipherContext* encryptor = nullptr;
    CipherContext* decryptor = nullptr;
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
};
Handshake g_hs;

// Only major and patch count: 7.x with patch 403 uses ENet, with patch 404 it uses TCP.
bool uses_enet(const HostVersion& v) {
    return v.major >= 5 && v.major <= 7 && v.patch < 404;
}

// Chooses the host text for the target URL and the Host option. It does not choose where to
// connect: both transports use st.host_address. took_url tells the caller whether the session
// address itself can serve as the target.
std::string url_host_text(const ConnectionState& st, const char* session_url, bool& took_url) {
    took_url = false;
    // Bits 8 to 15 hold the channel count, so 0x0600 gives 6.
    const int channels = static_cast<int>((st.config.audio_configuration >> 8) & 0xFF);
    // Any one of these conditions selects the all-zero address and ignores the session address,
    // even a well-formed one.
    if (st.config.bitrate_kbps < 15000 || (st.audio.capabilities & 0x08) ||
        (st.config.streaming_remotely == kStreamCfgRemote && channels > 2)) {
        return "0.0.0.0";
    }
    if (session_url != nullptr) {
        if (auto host = rtsp_session_url_host(session_url)) {
            took_url = true;
            return *host;
        }
    }
    char text[64];
    if (address_to_text(st.host_address, text, sizeof text) <= 0) return {};
    return text;
}

// Each call uses up a CSeq number, so build requests in the order they are sent. The session id is
// left to setup_request and session_request, because OPTIONS and DESCRIBE come before there is
// one.
RtspMessage make_request(const char* method, const std::string& target) {
    RtspMessage m = rtsp_init_request(method, target);
    rtsp_add_option(m, "CSeq", std::to_string(g_hs.cseq++));
    rtsp_add_option(m, "X-GS-ClientVersion", std::to_string(g_hs.client_version));
    if (!g_hs.enet) rtsp_add_option(m, "Host", g_hs.url_host);
    return m;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
// The bytes are widened to unsigned 32 bits before the shift. A bare byte would be promoted to
// signed int, and 0x80 shifted by 24 does not fit there.
std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// Builds the frame: 4 bytes of length with the top bit set as the encrypted mark, 4 bytes of
// sequence, the 16-byte tag at offset 8, then the ciphertext at kRtspEncryptedHeader. Both numbers
// are big-endian; a request of 100 bytes starts with 0x80000064.
bool seal_request(const std::string& plain, std::string& framed) {
    // GCM must not see the same IV twice under one key. The atomic increment gives each request
    // its own number until 32 bits wrap, and a request that later fails has still used its number
    // up.
    const std::uint32_t sequence = ++g_encrypted_counter;
    std::uint8_t iv[12];
    rtsp_message_iv(sequence, false, iv);
    std::vector<std::uint8_t> input(plain.begin(), plain.end());
    std::vector<std::uint8_t> out(kRtspEncryptedHeader + plain.size());
    int out_length = 0;
    if (!cipher_encrypt(g_hs.encryptor, kAes128Gcm, 0,
                        connection_state().config.remote_input_aes_key, 16, iv, 12, out.data() + 8,
                        16, input.data(), static_cast<int>(input.size()),
                        out.data() + kRtspEncryptedHeader, &out_length)) {
        return false;
    }
    put_be32(out.data(), static_cast<std::uint32_t>(plain.size()) | 0x80000000u);
    put_be32(out.data() + 4, sequence);
    framed.assign(reinterpret_cast<const char*>(out.data()), out.size());
    return true;
}

// Retries only a refused connection; other errors end it at once. error is written on a failed
// attempt, so its value means something only when the result is kInvalidSocket.
Socket connect_with_retries(int& error) {
    ConnectionState& st = connection_state();
    for (int attempt = 1;; ++attempt) {
        const Socket s =
            open_tcp_with_timeout(st.host_address, st.host_address_length, st.rtsp_port, 10);
        if (s != kInvalidSocket) return s;
        error = last_socket_error() != 0 ? last_socket_error() : -1;
        // A host that is still starting its RTSP server refuses for a while.
        if (error != kWsaEconnrefused || attempt == kConnectAttempts || st.interrupted.load()) {
            return kInvalidSocket;
        }
        platform_sleep(500);
        // Checked again after the pause so that an interrupt during the sleep does not start
        // another connection attempt.
        if (st.interrupted.load()) return kInvalidSocket;
    }
}

// The reply ends when the host closes the connection; no length field is consulted. The 15-second
// limit applies to each wait for data, not to the whole reply, so a slow host that keeps sending
// can take longer.
bool read_until_closed(Socket s, std::string& reply, int& error) {
    reply.clear();
    for (;;) {
        PollRecord record{s, kPollWantRead, 0};
        const int ready = poll_sockets(&record, 1, static_cast<int>(kReplyWaitMs));
        if (ready == 0) {
            core_log("RTSP request timed out\n");
            error = kWsaEtimedout;
            return false;
        }
        if (ready < 0) {
            error = last_socket_error() != 0 ? last_socket_error() : -1;
            core_log("Failed to wait for RTSP response: %d\n", error);
            return false;
        }
        const std::size_t used = reply.size();
        // The buffer grows by a full read step and is cut back to what arrived. After a read of
        // 100 bytes into an empty reply it goes from 16384 to 100.
        reply.resize(used + kReadStep);
        ssize_t n;
        // A signal may interrupt recv without any fault on the connection, so that case is simply
        // tried again.
        do {
            n = ::recv(s, reply.data() + used, kReadStep, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            error = capture_socket_error();
            if (error == 0) error = -1;
            core_log("Failed to read RTSP response: %d\n", error);
            return false;
        }
        reply.resize(used + static_cast<std::size_t>(n));
        if (n == 0) break;
        // Tested after the data is added, so the buffer may pass the limit by at most one read
        // step before the reply is refused.
        if (reply.size() > kMaxReply) {
            core_log("RTSP response exceeded maximum allowed size\n");
            error = kWsaEmsgsize;
            return false;
        }
    }
    // A host that closes without sending a byte counts as a failure, not as an empty reply.
    if (reply.empty()) {
        error = -1;
        return false;
    }
    return true;
}

// Carries one request over its own connection, as the reply is delimited by the close. The request
// is sealed once, before connecting, so repeated connection attempts do not use up further
// sequence numbers.
bool transact_tcp(const RtspMessage& request, std::string& reply, int& error) {
    auto serialized = rtsp_serialize_message(request);
    if (!serialized) {
        error = -1;
        return false;
    }
    std::string wire;
    if (g_hs.encrypted) {
        if (!seal_request(*serialized, wire)) {
            error = -1;
            return false;
        }
    } else {
        wire = std::move(*serialized);
    }
    const Socket s = connect_with_retries(error);
    if (s == kInvalidSocket) return false;
    enable_no_delay(s);
    bool ok = true;
    if (send_in_pieces(s, wire.data(), static_cast<int>(wire.size())) < 0) {
        error = last_socket_error() != 0 ? last_socket_error() : -1;
        core_log("Failed to send RTSP message: %d\n", error);
        ok = false;
    }
    if (ok) ok = read_until_closed(s, reply, error);
    // Reached after a failed send or read as well, so the socket is closed on each path that
    // opened one. Decryption needs only the collected bytes and follows afterwards.
    close_socket(s);
    if (ok && g_hs.encrypted) {
        std::string plain;
        if (!rtsp_open_encrypted_reply(reply, connection_state().config.remote_input_aes_key,
                                       plain)) {
            error = -1;
            return false;
        }
        reply = std::move(plain);
    }
    return ok;
}

bool send_enet_packet(const std::string& bytes) {
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) return false;
    // ENet takes over the packet only when the send succeeds. After a failure it still belongs to
    // this function and has to be destroyed here.
    if (enet_peer_send(g_hs.peer, 0, packet) < 0) {
        enet_packet_destroy(packet);
        return false;
    }
    // ENet only queues the packet in enet_peer_send; the flush puts it on the wire now instead of
    // at the next service call.
    enet_host_flush(g_hs.host);
    return true;
}

// One reliable packet from the host; false (logged with `what`) on an error, a time-out or a
// packet that would take the reply over its limit.
bool receive_enet_packet(std::string& reply, const char* what, int& error) {
    ENetEvent event;
    const int result = enet_service_interruptible(g_hs.host, &event, kReplyWaitMs);
    // A time-out gives 0 and an error a negative result. Another event type, such as a disconnect,
    // also ends the wait. `what` is used as a format string and must take exactly one int.
    if (result <= 0 || event.type != ENET_EVENT_TYPE_RECEIVE) {
        error = last_socket_error() != 0 ? last_socket_error() : -1;
        core_log(what, error);
        return false;
    }
    const std::size_t size = event.packet->dataLength;
    // Tested before the append and against the total, so a head and payload in two packets share
    // one limit. The received packet belongs to this function and is destroyed on both paths.
    if (reply.size() + size > kMaxReply) {
        enet_packet_destroy(event.packet);
        core_log("RTSP response exceeded maximum allowed size\n");
        error = kWsaEmsgsize;
        return false;
    }
    reply.append(reinterpret_cast<const char*>(event.packet->data), size);
    enet_packet_destroy(event.packet);
    return true;
}

// Sends head and payload as two reliable packets, which is why the payload is removed from the
// copy before serializing. With separate_payload the reply is also expected in two packets; they
// are joined so that the parser sees one message.
bool transact_enet(const RtspMessage& request, std::string& reply, bool separate_payload,
                   int& error) {
    RtspMessage head = request;
    head.payload.reset();
    const auto serialized = rtsp_serialize_message(head);
    // Failed serializing or sending sets no code of its own, so -1 has to be in place beforehand.
    error = -1;
    if (!serialized || !send_enet_packet(*serialized)) return false;
    if (request.payload && !send_enet_packet(*request.payload)) return false;
    reply.clear();
    if (!receive_enet_packet(reply, "Failed to receive RTSP reply: %d\n", error)) return false;
    if (separate_payload &&
        !receive_enet_packet(reply, "Failed to receive RTSP reply payload: %d\n", error)) {
        return false;
    }
    return true;
}

// Sends one request and reads one reply; on false `error` holds a Winsock code, 10060, 10040 or -1.
bool rtsp_transact(const RtspMessage& request, RtspMessage& reply, bool separate_payload,
                   int& error) {
    error = -1;
    // Tested before each request, so an interrupt stops the handshake between steps at the latest.
    // separate_payload matters only for ENet, since TCP reads until the close anyway.
    if (connection_state().interrupted.load()) return false;
    std::string text;
    const bool ok = g_hs.enet ? transact_enet(request, text, separate_payload, error)
                              : transact_tcp(request, text, error);
    if (!ok) return false;
    if (rtsp_parse_message(reply, text.data(), text.size()) != kRtspParsed) {
        core_log("Failed to parse RTSP response\n");
        error = -1;
        return false;
    }
    return true;
}

// One step of the exchange: 0, or the number that ends the handshake, logged with the step's
// texts (the transport one may differ, as for PLAY).
int exchange(const RtspMessage& request, RtspMessage& reply, bool separate_payload,
             const char* status_text, const char* transport_text) {
    // The result mixes two kinds of numbers: a socket code or -1 when the transport fails, and the
    // RTSP status when the host answers with something other than 200. The failure paths of
    // rtsp_transact all leave error non-zero, which the callers rely on because 0 means success.
    // Both texts are format strings with one int.
    int error = -1;
    if (!rtsp_transact(request, reply, separate_payload, error)) {
        core_log(transport_text, error);
        return error;
    }
    if (reply.status_code != 200) {
        core_log(status_text, reply.status_code);
        return reply.status_code;
    }
    return 0;
}
int exchange(const RtspMessage& request, RtspMessage& reply, bool separate_payload,
             const char* text) {
    return exchange(request, reply, separate_payload, text, text);
}

// A missing or invalid port does not end the handshake: the fallback is stored and the log says
// so.
void read_port(const RtspMessage& reply, std::uint16_t fallback, const char* name,
               std::uint16_t& port) {
    if (const auto parsed = rtsp_server_port(reply)) {
        port = *parsed;
        core_log("%s port: %u\n", name, static_cast<unsigned>(port));
    } else {
        port = fallback;
        core_log("%s port: %u (RTSP parsing failed)\n", name, static_cast<unsigned>(port));
    }
}

// The first SETUP, for audio, goes out without a Session option; those after it carry the id from
// the audio reply.
RtspMessage setup_request(const std::string& stream) {
    const ConnectionState& st = connection_state();
    RtspMessage m = make_request("SETUP", stream);
    if (g_hs.session) rtsp_add_option(m, "Session", *g_hs.session);
    // Hosts of major version 5 and below still get the Transport option, with a single space as
    // its value.
    rtsp_add_option(m, "Transport",
                    st.host_version.major > 5 ? "unicast;X-GS-ClientPort=50000-50001" : " ");
    rtsp_add_option(m, "If-Modified-Since", kEpoch);
    return m;
}

RtspMessage session_request(const char* method, const std::string& target) {
    RtspMessage m = make_request(method, target);
    if (g_hs.session) rtsp_add_option(m, "Session", *g_hs.session);
    return m;
}

// Opens the ENet connection used for all requests of this run. On failure it leaves host and peer
// null, so that finish does not release them a second time.
int connect_enet() {
    ConnectionState& st = connection_state();
    ENetAddress address{};
    if (!enet_address_from(st.host_address, st.rtsp_port, address, "RTSP")) return kWsaEafnosupport;
    // A null address makes this a client host, with one peer, one channel and no bandwidth limits.
    g_hs.host = enet_host_create(nullptr, 1, 1, 0, 0);
    if (g_hs.host == nullptr) {
        core_log("RTSP: Failed to connect to UDP port %u: error %d\n",
                 static_cast<unsigned>(st.rtsp_port), -1);
        return -1;
    }
    keep_from_child_processes(g_hs.host->socket);
    g_hs.peer = enet_host_connect(g_hs.host, &address, 1, 0);
    ENetEvent event;
    // Waits up to 10 seconds for the connect event. When no peer could be made, the wait is
    // skipped and treated as an error.
    const int result =
        g_hs.peer != nullptr ? enet_service_interruptible(g_hs.host, &event, 10000) : -1;
    if (result <= 0 || event.type != ENET_EVENT_TYPE_CONNECT) {
        const int error = last_socket_error() != 0 ? last_socket_error() : -1;
        core_log("RTSP: Failed to connect to UDP port %u: error %d\n",
                 static_cast<unsigned>(st.rtsp_port), error);
        // The reset drops the peer without telling the other side. It must come before the host is
        // destroyed, because the peer lives in memory owned by that host.
        if (g_hs.peer != nullptr) enet_peer_reset(g_hs.peer);
        enet_host_destroy(g_hs.host);
        g_hs.host = nullptr;
        g_hs.peer = nullptr;
        return -1;
    }
    enet_host_flush(g_hs.host);
    return 0;
}

int read_session(const RtspMessage& reply) {
    // Looked up separately from the id so that the log can tell a missing option from an empty
    // value.
    if (!rtsp_find_option(reply, "Session")) {
        core_log("RTSP SETUP streamid=audio is missing session attribute\n");
        return -1;
    }
    const auto id = rtsp_session_id(reply);
    if (!id) {
        core_log("RTSP SETUP streamid=audio has malformed session attribute\n");
        return -1;
    }
    g_hs.session = std::string(*id);
    return 0;
}

// Each step returns at the first failure, and results go into the connection state as they arrive.
// A failed run therefore leaves the values of the steps that succeeded. reply is reused, so take
// what is needed from it before the next exchange.
int run_exchange() {
    ConnectionState& st = connection_state();
    const HostVersion& v = st.host_version;
    // Decides the ANNOUNCE target and whether one PLAY or two are sent.
    const bool newer = v.at_least(7, 1, 431);
    RtspMessage reply;
    int error;

    if ((error = exchange(make_request("OPTIONS", g_hs.target_url), reply, false,
                          "RTSP OPTIONS request failed: %d\n")) != 0) {
        return error;
    }

    RtspMessage describe = make_request("DESCRIBE", g_hs.target_url);
    rtsp_add_option(describe, "Accept", "application/sdp");
    rtsp_add_option(describe, "If-Modified-Since", kEpoch);
    // DESCRIBE is the one request here whose reply is expected to bring its payload in a packet of
    // its own over ENet.
    if ((error = exchange(describe, reply, true, "RTSP DESCRIBE request failed: %d\n")) != 0)
        return error;
    if (!reply.payload) {
        core_log("RTSP DESCRIBE no content in response\n");
        return -1;
    }
    DescribeInputs in;
    in.supported_formats = st.config.supported_video_formats;
    in.server_codec_mode_support = st.server_codec_mode_support;
    in.channel_count = static_cast<int>((st.config.audio_configuration >> 8) & 0xFF);
    in.width = st.config.width;
    in.height = st.config.height;
    DescribeResult described;
    // The parse goes into a local result and is copied only on success, so a bad surround layout
    // leaves the connection state at its reset values. Its codes from -1 to -4 become the
    // handshake's result.
    if ((error = parse_describe_body(*reply.payload, in, described)) != 0) return error;
    st.negotiated_video_format = described.video_format;
    st.host_offers_rfi = described.rfi_offered;
    st.feature_flags = described.feature_flags;
    st.encryption_supported = described.encryption_supported;
    st.encryption_requested = described.encryption_requested;
    st.opus_config = described.opus;
    st.high_quality_opus_config = described.high_quality_opus;
    st.high_quality_surround_offered = described.high_quality_offered;

    if ((error = exchange(setup_request(v.major >= 5 ? "streamid=audio/0/0" : "streamid=audio"),
                          reply, false, "RTSP SETUP streamid=audio request failed: %d\n")) != 0) {
        return error;
    }
    read_port(reply, 48000, "Audio", st.audio_port);
    rtsp_read_ping_payload(reply, st.audio_ping_payload);
    // The call takes no arguments, so the audio port and ping payload must be in the connection
    // state first. It runs before the video SETUP is sent.
    if ((error = open_audio_socket_and_ping()) != 0) return error;
    // Still reads the audio reply, and must do so before the next exchange overwrites it. From
    // here on g_hs.session is set.
    if ((error = read_session(reply)) != 0) return error;

    if ((error = exchange(setup_request(v.major >= 5 ? "streamid=video/0/0" : "streamid=video"),
                          reply, false, "RTSP SETUP streamid=video request failed: %d\n")) != 0) {
        return error;
    }
    rtsp_read_ping_payload(reply, st.video_ping_payload);
    read_port(reply, 47998, "Video", st.video_port);

    // Older hosts get no control SETUP; for them control_port keeps the value it had, and
    // control_connect_data stays 0 from the reset.
    if (v.major >= 5) {
        if ((error = exchange(setup_request(g_hs.control_id), reply, false,
                              "RTSP SETUP streamid=control request failed: %d\n")) != 0) {
            return error;
        }
        st.control_connect_data = rtsp_connect_data(reply);
        read_port(reply, 47999, "Control", st.control_port);
    }

    // Built only now, when the DESCRIBE results and the stream ports are already in the connection
    // state.
    const auto offer = build_sdp_offer(g_hs.client_version);
    if (!offer) {
        core_log("RTSP ANNOUNCE request failed: %d\n", -1);
        return -1;
    }
    RtspMessage announce = session_request("ANNOUNCE", newer ? g_hs.control_id : "streamid=video");
    rtsp_add_option(announce, "Content-type", "application/sdp");
    // The length counts the bytes of the same string that becomes the payload, so the two must
    // change together.
    rtsp_add_option(announce, "Content-length", std::to_string(offer->size()));
    announce.payload = *offer;
    if ((error = exchange(announce, reply, false, "RTSP ANNOUNCE request failed: %d\n")) != 0)
        return error;

    // Newer hosts start everything with a single PLAY for "/"; the others need one for video and
    // then one for audio.
    if (newer) {
        return exchange(session_request("PLAY", "/"), reply, false, "RTSP PLAY failed: %d\n",
                        "RTSP PLAY request failed: %d\n");
    }
    if ((error = exchange(session_request("PLAY", "streamid=video"), reply, false,
                          "RTSP PLAY streamid=video failed: %d\n",
                          "RTSP PLAY streamid=video request failed: %d\n")) != 0) {
        return error;
    }
    return exchange(session_request("PLAY", "streamid=audio"), reply, false,
                    "RTSP PLAY streamid=audio failed: %d\n",
                    "RTSP PLAY streamid=audio request failed: %d\n");
}

// Disconnects before destroying the host, because the peer belongs to it and the notice to the
// other side needs its socket. The final assignment clears the freed pointers and the session id.
void finish() {
    if (g_hs.peer != nullptr) enet_peer_disconnect_now(g_hs.peer, 0);
    if (g_hs.host != nullptr) enet_host_destroy(g_hs.host);
    cipher_destroy(g_hs.encryptor);
    cipher_destroy(g_hs.decryptor);
    g_hs = Handshake{};
}

}  // namespace

// Fills the IV with the sequence in little-endian order, zeros, and two letters at the end. The
// letter at index 10 names the sender, so a request and a reply with the same number do not share
// an IV under the common key. Sequence 0x01020304 gives 04 03 02 01 here, while the frame header
// holds it big-endian.
void rtsp_message_iv(std::uint32_t sequence, bool from_host, std::uint8_t iv[12]) {
    std::memset(iv, 0, 12);
    iv[0] = static_cast<std::uint8_t>(sequence);
    iv[1] = static_cast<std::uint8_t>(sequence >> 8);
    iv[2] = static_cast<std::uint8_t>(sequence >> 16);
    iv[3] = static_cast<std::uint8_t>(sequence >> 24);
    iv[10] = from_host ? 'H' : 'C';
    iv[11] = 'R';
}

// Accepts exactly one complete frame with at least one byte of ciphertext. `plain` is written only
// after the decryption succeeded, so a failure leaves it unchanged.
bool rtsp_open_encrypted_reply(const std::string& framed, const std::uint8_t key[16],
                               std::string& plain) {
    if (framed.size() <= kRtspEncryptedHeader) {
        core_log("RTSP encrypted header too small\n");
        return false;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(framed.data());
    const std::uint32_t length_field = get_be32(bytes);
    if ((length_field & 0x80000000u) == 0) {
        core_log("Rejecting unencrypted RTSP message\n");
        return false;
    }
    const std::size_t length = length_field & 0x7FFFFFFFu;
    // Together with the next test this ties the announced length to the bytes really present
    // before it sizes the output buffer.
    if (framed.size() < kRtspEncryptedHeader + length) {
        core_log("Rejecting partial encrypted RTSP message\n");
        return false;
    }
    if (framed.size() > kRtspEncryptedHeader + length) {
        core_log("Rejecting encrypted RTSP message with excess data\n");
        return false;
    }
    std::uint8_t iv[12];
    rtsp_message_iv(get_be32(bytes + 4), true, iv);
    // Outside a handshake g_hs has no decryptor, so a temporary context is made for this call.
    CipherContext* context = g_hs.decryptor != nullptr ? g_hs.decryptor : cipher_create();
    std::vector<std::uint8_t> out(length);
    int out_length = 0;
    const bool ok =
        context != nullptr && cipher_decrypt(context, kAes128Gcm, 0, key, 16, iv, 12, bytes + 8, 16,
                                             bytes + kRtspEncryptedHeader, static_cast<int>(length),
                                             out.data(), &out_length);
    // Destroys only the temporary context. The handshake's own one is still needed for later
    // replies and is left to finish. When creation failed both pointers are null and nothing is
    // destroyed.
    if (context != g_hs.decryptor) cipher_destroy(context);
    if (!ok) {
        core_log("Failed to decrypt RTSP response\n");
        return false;
    }
    plain.assign(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(out_length));
    return true;
}

// Returns 0, or the code of the first step that failed. Only st and g_hs carry the outcome onward,
// and the ENet connection does not outlive the call.
int rtsp_handshake() {
    ConnectionState& st = connection_state();
    const HostVersion& v = st.host_version;
    const char* session_url = st.rtsp_session_url.empty() ? nullptr : st.rtsp_session_url.c_str();

    g_hs = Handshake{};
    g_hs.enet = uses_enet(v);
    // Encryption depends on the session address alone, even if url_host_text then decides not to
    // use that address as the target.
    g_hs.encrypted = session_url != nullptr && std::strstr(session_url, "rtspenc://") != nullptr;
    // Major versions 3 to 6 map to 10 to 13, so 5 gives 12; other versions use 14.
    g_hs.client_version = (v.major >= 3 && v.major <= 6) ? v.major + 7 : 14;
    g_hs.control_id = v.at_least(7, 1, 431) ? "streamid=control/13/0" : "streamid=control/1/0";
    // Clears what an earlier connection may have left. This matters for values that a reply may
    // omit: rtsp_read_ping_payload, for one, leaves its buffer alone when the option is missing.
    st.encryption_enabled = 0;
    st.audio_encrypted = false;
    st.audio_high_quality = false;
    st.host_offers_rfi = false;
    st.feature_flags = st.encryption_supported = st.encryption_requested = 0;
    st.opus_config = OpusMultistreamConfig{};
    st.high_quality_opus_config = OpusMultistreamConfig{};
    st.opus_config.sample_rate = st.high_quality_opus_config.sample_rate = 48000;
    st.high_quality_surround_offered = false;
    std::memset(st.audio_ping_payload, 0, 16);
    std::memset(st.video_ping_payload, 0, 16);
    st.control_connect_data = 0;
    g_hs.encryptor = cipher_create();
    g_hs.decryptor = cipher_create();

    bool took_url = false;
    g_hs.url_host = url_host_text(st, session_url, took_url);
    // The session address is used verbatim, with its scheme and port. Otherwise a target is built
    // with the scheme rtspru for ENet or rtsp for TCP.
    if (took_url) {
        g_hs.target_url = session_url;
    } else {
        g_hs.target_url = std::string("rtsp") + (g_hs.enet ? "ru" : "") + "://" + g_hs.url_host +
                          ":" + std::to_string(st.rtsp_port);
    }

    int result = 0;
    // Each stage runs only while result is still 0, and finish follows in every case, so a
    // half-opened run is released too.
    if (g_hs.encryptor == nullptr || g_hs.decryptor == nullptr) result = -1;
    if (result == 0 && g_hs.enet) result = connect_enet();
    if (result == 0) result = run_exchange();
    finish();
    return result;
}

}  // namespace tessaline::core
