// The link's QUIC connection over ngtcp2 (QUIC v1, TLS 1.3 through GnuTLS), driven by the
// engine's loop like the ICE agent: datagrams in with the time, packets out one at a time, the
// next timeout, and events. Stream data given to it is kept until the peer acknowledges it,
// since ngtcp2 does not copy what it sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "link/address.h"
#include "link/certificate.h"
#include "link/ice_agent.h"

struct ngtcp2_conn;
struct ngtcp2_vec;

namespace pelsar::link {

struct QuicEvent {
    enum class Kind {
        Established,
        Lost,            // reason in `reason`
        StreamOpened,    // by the peer
        StreamReadable,  // data or the end arrived (one event waits per stream at most)
        StreamWritable,  // room in the send buffer again after it was found full
        StreamFinished,  // our end acknowledged and the stream closed
        StreamStopped,   // the peer stopped or reset the stream; `code`
        Datagram,
    } kind;
    std::int64_t stream = -1;
    std::uint64_t code = 0;
    std::string reason;
    std::vector<std::uint8_t> data;
};

struct QuicPathStats {
    std::chrono::nanoseconds rtt{0};
    std::chrono::nanoseconds min_rtt{0};
    std::uint64_t cwnd = 0;
    std::uint64_t sent_packets = 0;
    std::size_t current_mtu = 0;
};

enum class CongestionControl { Bbr, Cubic };

// The largest DATAGRAM frame the link announces it takes.
inline constexpr std::uint64_t kDatagramFrameLimit = 65535;

// The largest payload whose whole DATAGRAM frame (type, length and payload) takes at most
// `frame` bytes.
std::size_t datagram_payload_limit(std::uint64_t frame);

class QuicConnection {
  public:
    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    static tl::expected<std::unique_ptr<QuicConnection>, std::string> connect(
        const LinkTlsConfig& tls, const SocketAddress& local, const SocketAddress& remote,
        Instant now, CongestionControl cc = CongestionControl::Bbr,
        std::uint64_t datagram_frame_limit = kDatagramFrameLimit);
    // A new connection from a client's first datagram; none when it is no QUIC v1 Initial.
    static tl::expected<std::unique_ptr<QuicConnection>, std::string> accept(
        const LinkTlsConfig& tls, const SocketAddress& local, const SocketAddress& remote,
        std::span<const std::uint8_t> datagram, Instant now,
        CongestionControl cc = CongestionControl::Bbr,
        std::uint64_t datagram_frame_limit = kDatagramFrameLimit);
    // The connection id the peer addresses this end by.
    std::vector<std::uint8_t> source_id() const;
    // Whether a datagram's destination connection id is one of this connection's.
    bool owns(std::span<const std::uint8_t> datagram) const;

    void receive(std::span<const std::uint8_t> datagram, const SocketAddress& from, Instant now);
    // One datagram into `out`; 0 when there is nothing to send.
    std::size_t next_packet(std::span<std::uint8_t> out, Instant now);
    std::optional<Instant> timeout() const;
    void handle_timeout(Instant now);
    std::optional<QuicEvent> poll_event();

    // The link itself opens no unidirectional stream; a test plays a peer that does.
    tl::expected<std::int64_t, std::string> open_stream(bool unidirectional = false);
    // Copies as much of `data` as the stream's send buffer takes (bounded, so a slow peer
    // slows the local sender) and answers how much it took.
    std::size_t stream_write(std::int64_t stream, std::span<const std::uint8_t> data);
    // How many bytes the stream's send buffer takes now. When it takes none, StreamWritable
    // follows once the peer's acknowledgements make room.
    std::size_t stream_room(std::int64_t stream);
    // Hands `chunk` to the stream without copying it; it should fit the room. False when the
    // stream takes no more data (ended, closed or unknown).
    bool stream_give(std::int64_t stream, std::vector<std::uint8_t> chunk);
    void stream_finish(std::int64_t stream);
    // Appends the bytes received so far to `out`; `ended` once the peer's end is read.
    void stream_read(std::int64_t stream, std::vector<std::uint8_t>& out, bool& ended);
    // The local side took `n` bytes: the peer may send that many more.
    void stream_consumed(std::int64_t stream, std::size_t n);
    void stream_stop_and_reset(std::int64_t stream, std::uint64_t code);
    void stream_reset(std::int64_t stream, std::uint64_t code);
    void stream_stop(std::int64_t stream, std::uint64_t code);

    // The largest datagram the peer takes and one packet carries, if the peer takes datagrams.
    std::optional<std::size_t> max_datagram_size() const;
    // Queues a datagram; the oldest unsent ones make room when the 16 MiB queue is full.
    bool send_datagram(std::vector<std::uint8_t> datagram);

    void close(std::uint64_t code, std::string_view reason, Instant now);
    bool drained(Instant now) const;
    // The handshake is confirmed (both ends agree it is over).
    bool established() const { return established_; }
    bool pin_failed() const { return tls_.pin_failed(); }
    // How many bytes the congestion controller lets go out back to back.
    std::size_t send_quantum() const;
    std::chrono::nanoseconds rtt() const;
    SocketAddress remote() const { return remote_; }
    QuicPathStats stats() const;
    // Streams the connection still keeps; a stream is dropped once both its directions are
    // done and its events were taken.
    std::size_t stream_count() const { return streams_.size(); }

  private:
    struct Stream;
    struct Callbacks;
    struct PathStorage;
    QuicConnection(const LinkTlsConfig& tls, const SocketAddress& local,
                   const SocketAddress& remote);
    tl::expected<void, std::string> start_tls(bool client);
    void lose(std::string reason);
    void guard_datagrams(Instant now);
    bool datagram_window_open() const;
    Instant datagram_probe_at() const;
    Stream& stream(std::int64_t id);
    Stream* find_stream(std::int64_t id);
    void push_stream_event(QuicEvent::Kind kind, std::int64_t id, Stream& s);

    const LinkTlsConfig& tls_;
    SocketAddress local_;
    SocketAddress remote_;
    std::unique_ptr<PathStorage> path_;  // local_ and remote_ as ngtcp2 takes them
    ngtcp2_conn* conn_ = nullptr;
    void* session_ = nullptr;  // gnutls_session_t
    struct ConnRef;
    std::unique_ptr<ConnRef> ref_;
    std::map<std::int64_t, std::unique_ptr<Stream>> streams_;
    std::deque<std::vector<std::uint8_t>> datagrams_;
    std::size_t datagram_bytes_ = 0;
    Instant last_sent_{};               // the last datagram, or the last probe while they waited
    int unanswered_probes_ = 0;         // probes sent since the last datagram
    bool grant_pending_ = false;        // a stream grant was queued and has not gone yet
    std::size_t peer_uni_streams_ = 0;  // the peer's unidirectional streams not closed yet
    std::deque<QuicEvent> events_;
    std::vector<std::int64_t> closed_streams_;  // dropped once the events are all taken
    std::vector<ngtcp2_vec> vecs_;              // the chosen stream's unsent data, per packet
    bool client_ = false;
    bool established_ = false;  // the handshake is confirmed
    bool lost_ = false;
    bool closing_ = false;
    std::optional<Instant> close_until_;
    std::vector<std::uint8_t> close_packet_;
    bool close_sent_ = false;
    std::uint64_t sent_packets_ = 0;
};

}  // namespace pelsar::link
